// The countdown and control bar of a running recording (window "recording-toolbar").
import { useEffect } from "react";
import { bridge, type Bridge } from "../ipc/bridge";
import { grownToFit } from "../logic/window-fit";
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
  // need a larger window. Whatever it shows, the window grows until all of it fits: the bar's
  // width is the recorder's guess, and the buttons, the time and the limit take what the
  // desktop's fonts make of them.
  const needsRoom =
    handle.keepPiecesQuestion !== null || (handle.state.phase === "finished" && handle.state.result !== null) || handle.state.phase === "failed";
  useEffect(() => {
    void fitWindow(b, needsRoom ? PANEL_SIZE : { width: 0, height: 0 });
  });
  useEffect(() => {
    const again = () => void fitWindow(b, needsRoom ? PANEL_SIZE : { width: 0, height: 0 });
    window.addEventListener("resize", again);
    return () => window.removeEventListener("resize", again);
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

/** Grows this window to hold its whole page and at least `least` (logical pixels). */
async function fitWindow(b: Bridge, least: { width: number; height: number }): Promise<void> {
  const page = document.documentElement;
  // The page's pixels are the window's divided by its zoom (the text-scale compensation).
  const fits = page.scrollWidth <= window.innerWidth && page.scrollHeight <= window.innerHeight;
  if (fits && least.width <= window.innerWidth && least.height <= window.innerHeight) return;
  const g = await b.windowGeometry();
  if (!g) {
    await b.resizeWindow(Math.max(least.width, window.innerWidth), Math.max(least.height, window.innerHeight));
    return;
  }
  const zoom = window.innerWidth > 0 ? g.width / window.innerWidth : 1;
  const next = grownToFit(g, {
    width: Math.max(least.width, page.scrollWidth * zoom),
    height: Math.max(least.height, page.scrollHeight * zoom),
  });
  if (!next) return;
  await b.moveWindow(next.x, next.y);
  await b.resizeWindow(next.width, next.height);
}
