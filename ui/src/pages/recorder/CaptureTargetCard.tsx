// The recorder's "录制内容" card: the kind of recording and, for it, the screen, the window or the
// drawn area.
import type { Bridge } from "../../ipc/bridge";
import type { CaptureKind } from "../../logic/recording";
import { storage, StorageKey } from "../../store/local";
import { Segmented } from "../../components/ui";
import type { CaptureTargetState } from "./useCaptureTarget";

export function CaptureTargetCard({
  b,
  capture,
  onWindowWarning,
}: {
  b: Bridge;
  capture: CaptureTargetState;
  /** Called when the window kind is chosen and the user has not turned its hint off. */
  onWindowWarning: () => void;
}) {
  const { kind, setKind, screens, screenId, screensError, chooseScreen, loadScreens } = capture;
  const { windows, windowId, setWindowId, loadWindows, area, areaPending } = capture;
  const kinds: { value: CaptureKind; label: string; hidden?: boolean }[] = [
    { value: "screen", label: "全屏" },
    { value: "window", label: "窗口" },
    { value: "area", label: "区域" },
    { value: "audio", label: "仅声音" },
  ];
  const chooseKind = (k: CaptureKind) => {
    setKind(k);
    if (k === "window" && storage().getItem(StorageKey.hideWindowRecordingWarning) !== "true") {
      onWindowWarning();
    }
    if (k === "area") void b.tryInvoke("show_capture_area_window", { screenId });
  };

  return (
    <section className="card" aria-label="录制内容">
      <Segmented label="录制内容" value={kind} options={kinds} onChange={chooseKind} />
      {kind === "screen" || kind === "audio" || kind === "area" ? (
        <div className="field">
          <select
            aria-label="屏幕"
            value={screenId ?? ""}
            onChange={(e) => chooseScreen(Number(e.target.value))}
            disabled={screens.length === 0}
          >
            {screens.length === 0 ? <option value="">{screensError ?? "正在获取屏幕…"}</option> : null}
            {screens.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name} · {s.width}×{s.height}
              </option>
            ))}
          </select>
          <button type="button" className="icon-button" onClick={() => void loadScreens()} title="刷新屏幕列表" aria-label="刷新屏幕列表">
            ↻
          </button>
        </div>
      ) : null}
      {kind === "window" ? (
        <div className="field">
          <select aria-label="窗口" value={windowId ?? ""} onChange={(e) => setWindowId(e.target.value ? Number(e.target.value) : null)}>
            <option value="">{windows.length ? "选择要录制的窗口" : "没有可录制的窗口"}</option>
            {windows.map((w) => (
              <option key={w.id} value={w.id}>
                {w.title} — {w.owner}
              </option>
            ))}
          </select>
          <button type="button" className="icon-button" onClick={() => void loadWindows()} title="刷新窗口列表" aria-label="刷新窗口列表">
            ↻
          </button>
        </div>
      ) : null}
      {kind === "area" && areaPending ? (
        <div className="hint" role="status">
          正在选择录制区域…
        </div>
      ) : kind === "area" && area?.variant === "area" ? (
        <div className="hint">
          已选区域 {area.bounds.width}×{area.bounds.height}（{area.bounds.x}, {area.bounds.y}）
        </div>
      ) : null}
    </section>
  );
}
