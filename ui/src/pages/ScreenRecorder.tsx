// The main recorder (window "screen"): what to record, sound, format, output folder, disk
// figures, and the start of a recording.
import { useEffect, useRef, useState } from "react";
import { CameraControls } from "../components/CameraControls";
import { bridge, errorText } from "../ipc/bridge";
import { parseSoundSource, soundSourceValue, type CaptureKind } from "../logic/recording";
import { activeShortcuts, loadShortcuts, windowForAction, type ShortcutAction } from "../logic/shortcuts";
import {
  loadRecordingSettings,
  resolveOutputDir,
  saveOutputDir,
  saveRecordingSettings,
  storage,
  StorageKey,
  type StoredRecordingSettings,
} from "../store/local";
import { Dialog, Meter, Segmented, Switch, useEvent } from "../components/ui";
import { LIVE_COMMANDS, LiveRecordingSection } from "../components/LiveRecordingSection";
import { ScheduleDialog } from "./ScheduleDialog";
import { RepairDialog } from "./RepairDialog";
import { ShowControls } from "../components/ShowControls";
import { WatermarkControls } from "../components/WatermarkControls";
import { useCaptureTarget } from "./recorder/useCaptureTarget";
import { useDiskFigures } from "./recorder/useDiskFigures";
import { useRecordingStart } from "./recorder/useRecordingStart";
import { useSoundSources } from "./recorder/useSoundSources";
import { useSystemSoundPreview } from "./recorder/useSystemSoundPreview";

type Notice = { title: string; text: string } | null;

export function ScreenRecorderComponent() {
  const b = bridge();
  const [settings, setSettings] = useState<StoredRecordingSettings>(() => loadRecordingSettings());
  const [gif, setGif] = useState(false);
  const [outputDir, setOutputDir] = useState<string | null>(() => resolveOutputDir(b.host?.desktopDir));
  const [recording, setRecording] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [repairOpen, setRepairOpen] = useState(false);
  const [scheduleOpen, setScheduleOpen] = useState(false);
  const [engineWarning, setEngineWarning] = useState(false);
  const [windowWarning, setWindowWarning] = useState(false);
  const capture = useCaptureTarget(b);
  const { kind, setKind, screens, screenId, screensError, chooseScreen, loadScreens } = capture;
  const { windows, windowId, setWindowId, windowListCmd, loadWindows, area, target } = capture;
  const sound = useSoundSources(b, recording);
  const { systemAudio, setSystemAudio, outputs, apps, source, setSource, loadSoundSources } = sound;
  const { mic, setMic, mics, micName, setMicName, micLevel } = sound;
  const { disk, estimate, diskError, loadDisk } = useDiskFigures(b);
  const { systemLevel, stopPreviews, previewDevice } = useSystemSoundPreview(b, systemAudio, recording, source, outputs);
  const { start, startError } = useRecordingStart(b, recording, setRecording, capture, sound, outputDir, gif, stopPreviews);

  // A recording runs from the toolbar window; a program without it cannot record from here.
  const canRecord =
    b.hasAll("start_recording", "show_recording_toolbar_window", "set_recording_params_cmd", "get_recording_params") &&
    (b.has("stop_recording") || b.has("stop_screen_recording"));
  useEffect(() => {
    void loadDisk(outputDir, settings);
  }, [outputDir, settings, loadDisk]);

  useEvent("screen-recorder://stop-recording", () => {
    setRecording(false);
    void loadDisk(outputDir, settings);
  }, [outputDir, settings]);
  useEvent("screen-recorder://capture-permission-denied", (p) => {
    setRecording(false);
    setNotice({ title: "无法开始录制", text: p?.message ?? "屏幕捕获初始化失败，请检查权限后重试。" });
    void b.showWindow();
  });
  useEvent("screen-recorder://window-recording-error", (p) => {
    setRecording(false);
    setNotice({ title: "窗口录制失败", text: p?.error ?? "所选窗口无法录制，请选择其他窗口或改用全屏录制。" });
    void b.showWindow();
  });
  useEvent("screen-recorder://degrade-resolution", () => {
    const stored = loadRecordingSettings();
    const s = { ...stored, video: { ...stored.video, frameRate: lowerFrameRate(stored.video.frameRate) } };
    saveRecordingSettings(s);
    setSettings(s);
    setNotice({ title: "录制已自动停止", text: `系统负载过高，视频缓冲区已满。已将帧率降低为 ${s.video.frameRate} FPS，请重新开始录制。` });
    void b.showWindow();
  }, [settings]);
  useEvent("show-recording-fatal-error-dialog", () => {
    setRecording(false);
    setNotice({ title: "录制出现严重错误", text: "屏幕捕获意外中断（可能是显示器断开）。已录制的内容已尽量保存。" });
    void b.showWindow();
  });
  useEvent("capture_engine_failed", () => setEngineWarning(true));
  useEvent("settings-window-closed", () => {
    const s = loadRecordingSettings();
    setSettings(s);
    const dir = resolveOutputDir(b.host?.desktopDir);
    setOutputDir(dir);
    void b.showWindow();
  });
  useEvent("help-window-closed", () => void b.showWindow());

  useEvent("scheduled-recording-start", (p) => {
    void start({ recordingId: p?.recordingId ?? null });
  }, [start]);

  // Global shortcuts are registered by this window and sent to the window that runs them.
  useEffect(() => {
    const sc = b.host?.shortcuts;
    if (!sc) return;
    let off: (() => void) | null = null;
    const register = async () => {
      await sc.unregisterAll();
      for (const e of activeShortcuts(loadShortcuts())) {
        const ok = await sc.register(e.key);
        if (!ok) console.error(`快捷键注册失败: ${e.key}`);
      }
    };
    void register();
    void b.listenRaw("global-shortcut", (key) => {
      const entry = activeShortcuts(loadShortcuts()).find((e) => e.key === key);
      if (!entry) return;
      void b.emitTo(windowForAction(entry.action, recording), "shortcut-triggered", entry.action);
    }).then((u) => (off = u));
    let offCfg: (() => void) | null = null;
    void b.listen("shortcut-config-updated", () => void register()).then((u) => (offCfg = u));
    return () => {
      off?.();
      offCfg?.();
    };
  }, [b, recording]);

  const onShortcut = useRef<(action: string) => void>(() => {});
  onShortcut.current = (action: string) => {
    const a = action as ShortcutAction;
    if (a === "start_stop_recording" && !recording) void start({ byShortcut: true });
    if (a === "take_screenshot" && b.has("capture_screenshot") && target && outputDir) {
      const s = loadRecordingSettings();
      void b.tryInvoke("capture_screenshot", {
        captureTarget: target,
        outputDir,
        format: s.normal.screenshotFormat,
        playSound: s.normal.screenshotSoundEnabled,
      });
    }
  };
  useEvent("shortcut-triggered", (action: string) => onShortcut.current(action));

  // This window hides only once the other window is up; it comes back on that window's closing event.
  const openSettings = async () => {
    if ((await b.tryInvoke("show_settings_window")) !== undefined) await b.hideWindow();
  };
  const openHelp = async () => {
    if ((await b.tryInvoke("show_help_window")) !== undefined) await b.hideWindow();
  };
  const chooseFolder = async () => {
    const dir = await b.pickFolder("选择保存目录");
    if (dir) {
      saveOutputDir(dir);
      setOutputDir(dir);
    }
  };
  const screenshot = async () => {
    if (!target || !outputDir) return;
    const s = loadRecordingSettings();
    try {
      const path = await b.invoke("capture_screenshot", {
        captureTarget: target,
        outputDir,
        format: s.normal.screenshotFormat,
        playSound: s.normal.screenshotSoundEnabled,
      });
      setNotice({ title: "截图已保存", text: path });
    } catch (e) {
      setNotice({ title: "截图失败", text: errorText(e) });
    }
  };

  const kinds: { value: CaptureKind; label: string; hidden?: boolean }[] = [
    { value: "screen", label: "全屏" },
    { value: "window", label: "窗口", hidden: windowListCmd === null },
    { value: "area", label: "区域", hidden: !b.has("show_capture_area_window") },
    { value: "audio", label: "仅声音" },
  ];

  return (
    <div className="page recorder-page">
      <header className="titlebar">
        <span className="app-name">brisko录屏</span>
        <span className="spacer" />
        {b.has("show_help_window") ? (
          <button type="button" className="icon-button" onClick={() => void openHelp()} title="帮助" aria-label="帮助">
            ?
          </button>
        ) : null}
        {b.has("show_settings_window") ? (
          <button type="button" className="icon-button" onClick={() => void openSettings()} title="设置" aria-label="设置">
            ⚙
          </button>
        ) : null}
      </header>

      {!b.connected ? (
        <div className="banner warn" role="alert">
          未连接到录制程序，请在 brisko录屏 中打开此页面。
        </div>
      ) : null}
      {engineWarning ? (
        <div className="banner warn" role="alert">
          当前系统的屏幕捕获方式不可用，已改用兼容捕获方式。
        </div>
      ) : null}

      {/* what is being recorded cannot change while it records */}
      <fieldset className="choices">
        <section className="card" aria-label="录制内容">
          <Segmented label="录制内容" value={kind} options={kinds} onChange={(k) => {
            setKind(k);
            if (k === "window" && storage().getItem(StorageKey.hideWindowRecordingWarning) !== "true") {
              setWindowWarning(true);
            }
            if (k === "area" && b.has("show_capture_area_window")) {
              void b.tryInvoke("show_capture_area_window", { screenId });
            }
          }} />
          {kind === "screen" || kind === "audio" || kind === "area" ? (
            <div className="field">
              <select
                aria-label="屏幕"
                value={screenId ?? ""}
                onChange={(e) => chooseScreen(Number(e.target.value))}
                disabled={screens.length === 0}
              >
                {screens.length === 0 ? <option value="">{screensError ?? (b.has("refresh_screens") ? "正在获取屏幕…" : "屏幕列表不可用")}</option> : null}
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
          {kind === "area" && area?.variant === "area" ? (
            <div className="hint">
              已选区域 {area.bounds.width}×{area.bounds.height}（{area.bounds.x}, {area.bounds.y}）
            </div>
          ) : null}
        </section>

        <section className="card" aria-label="声音">
          <div className="row">
            <span className="row-label">系统声音</span>
            <Switch label="系统声音" checked={systemAudio} onChange={setSystemAudio} />
          </div>
          {systemAudio && (outputs.length > 0 || apps.length > 0) ? (
            <div className="field">
              <select
                aria-label="声音来源"
                value={soundSourceValue(source)}
                onChange={(e) => setSource(parseSoundSource(e.target.value))}
              >
                <option value="">全部系统声音（默认输出设备）</option>
                {outputs.length > 0 ? (
                  <optgroup label="输出设备">
                    {outputs.map((o) => (
                      <option key={o.id} value={soundSourceValue({ kind: "device", id: o.id })}>
                        {o.name}
                        {o.is_default ? "（默认）" : ""}
                      </option>
                    ))}
                  </optgroup>
                ) : null}
                {apps.length > 0 ? (
                  <optgroup label="仅录制应用声音">
                    {apps.map((a) => (
                      <option key={a.process_id} value={soundSourceValue({ kind: "app", processId: a.process_id })}>
                        {a.display_name || a.process_name}
                      </option>
                    ))}
                  </optgroup>
                ) : null}
              </select>
              <button type="button" className="icon-button" onClick={() => void loadSoundSources()} title="刷新声音来源" aria-label="刷新声音来源">
                ↻
              </button>
            </div>
          ) : null}
          {systemAudio && (previewDevice !== null || source.kind === "app") ? <Meter level={systemLevel} label="系统声音音量" /> : null}
          <div className="row">
            <span className="row-label">麦克风</span>
            {mics.length === 0 ? <span className="hint">{b.has("list_audio_devices") ? "未检测到麦克风" : "不可用"}</span> : null}
            <Switch label="麦克风" checked={mic} onChange={setMic} disabled={mics.length === 0} />
          </div>
          {mic ? (
            <div className="field">
              <select aria-label="麦克风设备" value={micName ?? ""} onChange={(e) => setMicName(e.target.value || null)}>
                {mics.map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </div>
          ) : null}
          {mic ? <Meter level={micLevel} label="麦克风音量" /> : null}
        </section>

        <CameraControls />
        <ShowControls />
        <WatermarkControls />

        <section className="card" aria-label="输出">
          {kind !== "audio" ? (
            <div className="row">
              <span className="row-label">格式</span>
              <Segmented
                label="格式"
                value={gif ? "gif" : "video"}
                options={[
                  { value: "video", label: settings.video.format.toUpperCase() === "GIF" ? "MP4" : settings.video.format.toUpperCase() },
                  { value: "gif", label: "GIF" },
                ]}
                onChange={(v) => setGif(v === "gif")}
              />
            </div>
          ) : null}
          <div className="row">
            <span className="row-label">保存位置</span>
            <div className="row-control">
              {b.canPickFolder ? (
                <button type="button" onClick={() => void chooseFolder()}>
                  更改
                </button>
              ) : null}
              {b.canOpenPath && outputDir ? (
                <button type="button" onClick={() => void b.openPath(outputDir)}>
                  打开
                </button>
              ) : null}
            </div>
          </div>
          <div className="path-line" title={outputDir ?? ""}>
            {outputDir ?? "未选择"}
          </div>
          <div className="disk" aria-live="polite">
            {disk ? (
              <>
                <div className="disk-bar" aria-hidden="true">
                  <div className="disk-used" style={{ width: `${Math.min(100, disk.usage_percent)}%` }} />
                </div>
                <span>
                  可用 {disk.available_formatted} / {disk.total_formatted}
                  {estimate ? ` · 约可录制 ${estimate.duration_formatted}` : ""}
                </span>
              </>
            ) : diskError ? (
              <span className="error-text">{diskError}</span>
            ) : null}
          </div>
          <div className="hint">
            {settings.video.frameRate} FPS · {qualityLabel(settings.video.quality)}
            {settings.timer.enabled && !gif ? ` · 定时 ${settings.timer.duration} 分钟` : ""}
            {gif ? " · GIF 最长 30 秒" : ""}
          </div>
        </section>
      </fieldset>

        <div className="actions">
          {startError ? (
            <div className="error-text" role="alert">
              {startError}
            </div>
          ) : null}
          {canRecord ? (
            <button type="button" className="start-button" onClick={() => void start()} disabled={recording}>
              {recording ? "录制中…" : "开始录制"}
            </button>
          ) : (
            <div className="hint">录制功能尚未就绪</div>
          )}
          <div className="button-row">
            {b.has("capture_screenshot") ? (
              <button type="button" onClick={() => void screenshot()}>
                截图
              </button>
            ) : null}
            {b.hasAll("scheduler_add_task", "scheduler_get_all_tasks", "scheduler_remove_task") ? (
              <button type="button" onClick={() => setScheduleOpen(true)}>
                定时录制
              </button>
            ) : null}
            {b.has("repair_mp4_untrunc") ? (
              <button type="button" onClick={() => setRepairOpen(true)}>
                修复视频
              </button>
            ) : null}
          </div>
        </div>

      {repairOpen ? <RepairDialog onClose={() => setRepairOpen(false)} /> : null}
      {b.hasAll(...LIVE_COMMANDS) ? <LiveRecordingSection /> : null}

      {notice ? (
        <Dialog title={notice.title} onClose={() => setNotice(null)} actions={<button type="button" className="primary" onClick={() => setNotice(null)}>知道了</button>}>
          {notice.text}
        </Dialog>
      ) : null}
      {windowWarning ? (
        <Dialog
          title="窗口录制提示"
          onClose={() => setWindowWarning(false)}
          actions={
            <>
              <button
                type="button"
                onClick={() => {
                  storage().setItem(StorageKey.hideWindowRecordingWarning, "true");
                  setWindowWarning(false);
                }}
              >
                不再提示
              </button>
              <button type="button" className="primary" onClick={() => setWindowWarning(false)}>
                知道了
              </button>
            </>
          }
        >
          录制窗口时，请保持窗口不被最小化；窗口被遮挡的部分可能无法录制，窗口关闭后录制会停止。
        </Dialog>
      ) : null}
      {scheduleOpen ? <ScheduleDialog onClose={() => setScheduleOpen(false)} /> : null}
    </div>
  );
}

/** The next lower of the offered frame rates, after a recording could not keep up. */
export function lowerFrameRate(fps: number): number {
  const steps = [120, 60, 30, 24, 15];
  return steps.find((f) => f < fps) ?? 15;
}

export function qualityLabel(q: string): string {
  return { minimal: "高画质", social: "标准画质", web: "网络画质", potato: "低画质" }[q] ?? q;
}
