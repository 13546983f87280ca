// The countdown and control bar of a running recording (window "recording-toolbar").
import { useEffect } from "react";
import { bridge } from "../ipc/bridge";
import { SessionView, useRecordingSession } from "../components/SessionView";
import { useEvent } from "../components/ui";

/** Size of the toolbar window while it shows the finished file or asks about the pieces. */
export const PANEL_SIZE = { width: 340, height: 190 };

export function RecordingToolbarComponent() {
  const b = bridge();
  const handle = useRecordingSession();
  const { session } = handle;

  useEffect(() => {
    void session.begin();
  }, [session]);

  useEvent("recording-capture-init-failed", (p) => {
    void session.handleCaptureInitFailure(p?.message ?? "录制初始化失败");
  });
  useEvent("recording-auto-stopped-degraded", (p) => void session.handleDegraded(p?.reason, p?.message));
  useEvent("recording-capture-fatal-error", () => void session.handleFatal());
  useEvent("scheduled-recording-stop", (p) => {
    const id = p?.recordingId ?? null;
    if (id === null || id === session.params?.recordingId) void session.stop();
  });
  useEvent("recording-stopped", () => {
    // stopped elsewhere (tray, scheduler): finish here too
    if (session.state.phase === "recording") void session.stop();
  });
  useEvent("pen-toolbar://pen-closed", () => {
    session.penOpen = false;
  });
  useEvent("shortcut-triggered", (action) => void session.runShortcut(action));

  // The bar is 40 px high; the finished file, a failure and the question about the pieces
  // need a larger window.
  const needsRoom =
    handle.keepPiecesQuestion !== null || (handle.state.phase === "finished" && handle.state.result !== null) || handle.state.phase === "failed";
  useEffect(() => {
    if (needsRoom) void b.resizeWindow(PANEL_SIZE.width, PANEL_SIZE.height);
  }, [b, needsRoom]);

  const done = async () => {
    await b.showMainWindow();
    await b.closeWindow();
  };

  return (
    <div className="page toolbar-page">
      <SessionView handle={handle} onDone={() => void done()} compact />
    </div>
  );
}
