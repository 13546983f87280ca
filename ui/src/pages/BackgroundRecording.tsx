// The background page ("/admin/background-recording"): a title bar over the screens and the
// application windows that can be recorded, with the way back to the recorder.
import { useEffect, useState } from "react";
import { bridge } from "../ipc/bridge";
import type { ApplicationWindowInfo, ScreenInfo } from "../ipc/types";

export function BackgroundRecordingComponent() {
  const b = bridge();
  const [screens, setScreens] = useState<ScreenInfo[] | null>(null);
  const [windows, setWindows] = useState<ApplicationWindowInfo[] | null>(null);

  const load = async () => {
    setScreens((await b.tryInvoke("list_capture_screens")) ?? []);
    setWindows((await b.tryInvoke("list_application_windows")) ?? []);
  };
  useEffect(() => {
    void load();
    // once per page start
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div className="page background-page">
      <header className="title-bar">
        <h1>后台录制</h1>
        <button type="button" onClick={() => void load()}>
          刷新
        </button>
        <button type="button" onClick={() => void b.tryInvoke("show_screen_recorder_window")}>
          打开录屏
        </button>
      </header>
      <section aria-label="屏幕">
        <h2>屏幕</h2>
        {screens === null ? <p>加载中…</p> : screens.length === 0 ? <p>没有可录制的屏幕</p> : null}
        <ul>
          {(screens ?? []).map((s) => (
            <li key={s.id}>
              {s.name} {s.width}×{s.height}
              {s.isPrimary ? "（主屏幕）" : ""}
            </li>
          ))}
        </ul>
      </section>
      <section aria-label="应用窗口">
        <h2>应用窗口</h2>
        {windows === null ? <p>加载中…</p> : windows.length === 0 ? <p>没有可录制的应用窗口</p> : null}
        <ul>
          {(windows ?? []).map((w) => (
            <li key={w.handle}>
              <b>{w.app_name ?? "Unknown"}</b> {w.title}
              {w.is_minimized ? "（已最小化）" : ""}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
