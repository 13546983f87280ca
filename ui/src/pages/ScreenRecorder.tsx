// The main recorder (window "screen"): what to record, sound, format, output folder, disk
// figures, and the start of a recording.
import { useEffect, useRef, useState } from "react";
import { CameraControls } from "../components/CameraControls";
import { bridge, errorText } from "../ipc/bridge";
import type { ShortcutAction } from "../logic/shortcuts";
import type { ScreenCaptureTarget } from "../ipc/types";
import {
  loadRecordingSettings,
  resolveOutputDir,
  saveOutputDir,
  saveRecordingSettings,
  type StoredRecordingSettings,
} from "../store/local";
import { useEvent } from "../components/ui";
import { LiveRecordingSection } from "../components/LiveRecordingSection";
import { ScheduleDialog } from "./ScheduleDialog";
import { RepairDialog } from "./RepairDialog";
import { ShowControls } from "../components/ShowControls";
import { WatermarkControls } from "../components/WatermarkControls";
import { CaptureTargetCard } from "./recorder/CaptureTargetCard";
import { OutputCard } from "./recorder/OutputCard";
import { RecorderActions } from "./recorder/RecorderActions";
import { NoticeDialog, WindowWarningDialog, type Notice } from "./recorder/RecorderDialogs";
import { SoundCard } from "./recorder/SoundCard";
import { useCaptureTarget } from "./recorder/useCaptureTarget";
import { useGlobalShortcuts } from "./recorder/useGlobalShortcuts";
import { useDiskFigures } from "./recorder/useDiskFigures";
import { useRecordingStart } from "./recorder/useRecordingStart";
import { useSoundSources } from "./recorder/useSoundSources";
import { useSystemSoundPreview } from "./recorder/useSystemSoundPreview";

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
  const { kind, target } = capture;
  const sound = useSoundSources(b, recording);
  const figures = useDiskFigures(b);
  const { loadDisk } = figures;
  const { systemLevel, stopPreviews, previewDevice } = useSystemSoundPreview(
    b,
    sound.systemAudio,
    recording,
    sound.source,
    sound.outputs,
  );
  const { start, startError } = useRecordingStart(b, recording, setRecording, capture, sound, outputDir, gif, stopPreviews);

  // A recording runs from the toolbar window of the program; a page without it cannot record.
  const canRecord = b.connected;
  useEffect(() => {
    void loadDisk(outputDir, settings);
  }, [outputDir, settings, loadDisk]);

  useEvent("screen-recorder://stop-recording", () => {
    setRecording(false);
    void loadDisk(outputDir, settings);
  }, [outputDir, settings]);
  // A recording that could not start or ended badly: this window comes back and says why.
  const endedWith = (n: NonNullable<Notice>) => {
    setRecording(false);
    setNotice(n);
    void b.showWindow();
  };
  useEvent("screen-recorder://capture-permission-denied", (p) => {
    endedWith({ title: "无法开始录制", text: p?.message ?? "屏幕捕获初始化失败，请检查权限后重试。" });
  });
  useEvent("screen-recorder://window-recording-error", (p) => {
    endedWith({ title: "窗口录制失败", text: p?.error ?? "所选窗口无法录制，请选择其他窗口或改用全屏录制。" });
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
    endedWith({ title: "录制出现严重错误", text: "屏幕捕获意外中断（可能是显示器断开）。已录制的内容已尽量保存。" });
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
  useGlobalShortcuts(b, recording);

  const onShortcut = useRef<(action: string) => void>(() => {});
  onShortcut.current = (action: string) => {
    const a = action as ShortcutAction;
    if (a === "start_stop_recording" && !recording) void start({ byShortcut: true });
    if (a === "take_screenshot" && target && outputDir) {
      void b.tryInvoke("capture_screenshot", screenshotArgs(target, outputDir));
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
    try {
      const path = await b.invoke("capture_screenshot", screenshotArgs(target, outputDir));
      setNotice({ title: "截图已保存", text: path });
    } catch (e) {
      setNotice({ title: "截图失败", text: errorText(e) });
    }
  };

  return (
    <div className="page recorder-page">
      <header className="titlebar">
        <span className="app-name">brisko录屏</span>
        <span className="spacer" />
        <button type="button" className="icon-button" onClick={() => void openHelp()} title="帮助" aria-label="帮助">
          ?
        </button>
        <button type="button" className="icon-button" onClick={() => void openSettings()} title="设置" aria-label="设置">
          ⚙
        </button>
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
        <CaptureTargetCard b={b} capture={capture} onWindowWarning={() => setWindowWarning(true)} />
        <SoundCard sound={sound} systemLevel={systemLevel} previewDevice={previewDevice} />
        <CameraControls />
        <ShowControls />
        <WatermarkControls />

        <OutputCard
          b={b}
          kind={kind}
          gif={gif}
          setGif={setGif}
          settings={settings}
          outputDir={outputDir}
          chooseFolder={chooseFolder}
          figures={figures}
        />
      </fieldset>

      <RecorderActions
        canRecord={canRecord}
        recording={recording}
        startError={startError}
        onStart={() => void start()}
        onScreenshot={() => void screenshot()}
        onSchedule={() => setScheduleOpen(true)}
        onRepair={() => setRepairOpen(true)}
      />

      {repairOpen ? <RepairDialog onClose={() => setRepairOpen(false)} /> : null}
      <LiveRecordingSection />

      {notice ? <NoticeDialog notice={notice} onClose={() => setNotice(null)} /> : null}
      {windowWarning ? <WindowWarningDialog onClose={() => setWindowWarning(false)} /> : null}
      {scheduleOpen ? <ScheduleDialog onClose={() => setScheduleOpen(false)} /> : null}
    </div>
  );
}

/** The next lower of the offered frame rates, after a recording could not keep up. */
export function lowerFrameRate(fps: number): number {
  const steps = [120, 60, 30, 24, 15];
  return steps.find((f) => f < fps) ?? 15;
}

/** A screenshot of the target into the folder, in the stored format and with the stored sound. */
function screenshotArgs(captureTarget: ScreenCaptureTarget, outputDir: string) {
  const s = loadRecordingSettings();
  return {
    captureTarget,
    outputDir,
    format: s.normal.screenshotFormat,
    playSound: s.normal.screenshotSoundEnabled,
  };
}
