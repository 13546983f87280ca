// Building the recording parameters and inputs, and naming the recorded files.
import type {
  RecordingParams,
  RecordingSettings,
  ScreenCaptureTarget,
  StartRecordingInputs,
} from "../ipc/types";
import { joinPath, type StoredRecordingSettings } from "../store/local";

export type CaptureKind = "screen" | "window" | "area" | "audio";

/** What the user picked on the recorder page. */
export interface RecorderChoice {
  kind: CaptureKind;
  target: ScreenCaptureTarget;
  captureSystemAudio: boolean;
  captureMicrophone: boolean;
  microphoneDevice: string | null;
  systemAudioDevice: string | null;
  appProcessId: number | null;
  outputDir: string;
  /** "gif" chosen on the recorder page, else the settings' format. */
  format?: string;
  recordingId?: string | null;
  isTriggeredByShortcut?: boolean;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** File name of a new recording, from its start time. */
export function recordingFileName(now: Date, format: string): string {
  const stamp =
    `${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}_` +
    `${pad2(now.getHours())}${pad2(now.getMinutes())}${pad2(now.getSeconds())}`;
  return `录屏_${stamp}.${format}`;
}

export function nativeSettings(s: StoredRecordingSettings, format: string): RecordingSettings {
  return {
    video: {
      frame_rate: s.video.frameRate,
      quality: s.video.quality,
      preset: s.video.preset,
      resolution: s.video.resolution,
      format,
    },
    audio: {
      sample_rate: s.audio.sampleRate,
      bitrate: s.audio.bitrate,
      mic_noise_reduction: s.audio.micNoiseReduction,
      microphone_volume_db: 0,
      system_audio_volume_db: 0,
    },
  };
}

export function buildRecordingParams(
  choice: RecorderChoice,
  s: StoredRecordingSettings,
  now: Date = new Date(),
): RecordingParams {
  const format = choice.format ?? s.video.format;
  const timerOn = s.timer.enabled && format !== "gif";
  return {
    captureTarget: choice.target,
    captureSystemAudio: choice.captureSystemAudio,
    captureMicrophone: choice.captureMicrophone,
    microphoneDevice: choice.captureMicrophone ? choice.microphoneDevice : null,
    // The system sound device is sent only when no single application is chosen.
    systemAudioDevice: choice.appProcessId === null ? choice.systemAudioDevice : null,
    appProcessId: choice.appProcessId,
    appIncludeTree: true,
    recordingSettings: nativeSettings(s, format),
    outputPath: joinPath(choice.outputDir, recordingFileName(now, format)),
    recordingMode: choice.kind,
    isTimerRecordingEnabled: timerOn,
    timerRecordingDuration: timerOn ? s.timer.duration : null,
    recordingId: choice.recordingId ?? null,
    screenshotFormat: s.normal.screenshotFormat,
    hideDesktopIcons: s.normal.hideDesktopIcons,
    hideTaskbar: s.normal.hideTaskbar,
    yellowBorder: s.normal.yellowBorder,
    isAudioOnly: choice.kind === "audio",
    isTriggeredByShortcut: choice.isTriggeredByShortcut ?? false,
    isGameMode: s.video.recordingMode === "game",
  };
}

/** The `inputs` of `start_recording`, from the first eight keys of the parameters. */
export function buildStartInputs(p: RecordingParams): StartRecordingInputs {
  const app = p.appProcessId ?? null;
  return {
    capture_target: p.captureTarget,
    capture_system_audio: p.captureSystemAudio,
    capture_microphone: p.captureMicrophone,
    microphone_device: p.microphoneDevice ?? null,
    system_audio_device: app === null ? (p.systemAudioDevice ?? null) : null,
    app_process_id: app,
    app_include_tree: p.appIncludeTree ?? true,
    mode: "instant",
    recording_settings: p.recordingSettings,
  };
}

/** The path without its extension (a dot in a folder name is not an extension). */
export function stripExtension(path: string): string {
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  return dot > slash + 1 ? path.slice(0, dot) : path;
}

export function extensionOf(path: string): string {
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  return dot > slash + 1 ? path.slice(dot + 1) : "";
}

/** The video files the editor plays and cuts (a sound-only MP3 or a GIF is not one of them). */
export const EDITABLE_VIDEO_EXTENSIONS = ["mp4", "mov", "mkv", "webm", "avi", "flv"];

export function isEditableVideo(path: string): boolean {
  return EDITABLE_VIDEO_EXTENSIONS.includes(extensionOf(path).toLowerCase());
}

export function formatOf(p: RecordingParams): string {
  // A sound-only recording is written as MP3 whatever the video format says.
  if (p.isAudioOnly || p.recordingMode === "audio") return "mp3";
  return (p.recordingSettings?.video?.format || extensionOf(p.outputPath) || "mp4").toLowerCase();
}

/** Folder that holds the pieces of a paused recording, named after the base path. */
export function segmentFolder(outputPath: string): string {
  return stripExtension(outputPath);
}

/** Path of piece n (from 1); the first piece keeps the recording format's extension. */
export function segmentPath(outputPath: string, n: number, format: string): string {
  // Later pieces are recorded as MP4 (converted only once, when joined); sound stays MP3.
  const ext = n === 1 || format === "mp3" ? format : "mp4";
  return joinPath(segmentFolder(outputPath), `片段${n}.${ext}`);
}

/** Output path of the first piece: the parameters' path with ".mp4" in place of its extension. */
export function firstPiecePath(outputPath: string): string {
  return `${stripExtension(outputPath)}.mp4`;
}

/** The finished file of a recording without pauses. */
export function finishedPath(outputPath: string, format: string): string {
  return `${stripExtension(outputPath)}.${format}`;
}

/** "mm:ss", or "h:mm:ss" from an hour on. */
export function formatElapsed(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

/** A GIF recording ends by itself at this many seconds. */
export const GIF_LIMIT_SECONDS = 30;

/** Seconds after which the recording stops by itself, or null. */
export function autoStopSeconds(p: RecordingParams): number | null {
  if (formatOf(p) === "gif") return GIF_LIMIT_SECONDS;
  if (p.isTimerRecordingEnabled && p.timerRecordingDuration) return p.timerRecordingDuration * 60;
  return null;
}

/** A long path shortened for display: "…/" and its last two parts. */
export function shortPath(path: string, max = 22): string {
  if (path.length <= max) return path;
  const parts = path.split(/[\\/]/).filter(Boolean);
  return `…/${parts.slice(-2).join("/")}`;
}

/** The quietest level a meter shows; the native meters send dB from -96 to 0. */
export const METER_FLOOR_DB = -60;

/** A level in dB as the filled share (0 to 1) of a meter. */
export function meterFraction(db: unknown): number {
  if (typeof db !== "number" || !Number.isFinite(db)) return 0;
  return Math.max(0, Math.min(1, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

/** Where the system sound of a recording comes from: the default output, one output device, or one application. */
export type SoundSource = { kind: "default" } | { kind: "device"; id: string } | { kind: "app"; processId: number };

export function soundSourceValue(s: SoundSource): string {
  return s.kind === "device" ? `device:${s.id}` : s.kind === "app" ? `app:${s.processId}` : "";
}

export function parseSoundSource(value: string): SoundSource {
  if (value.startsWith("device:")) return { kind: "device", id: value.slice("device:".length) };
  if (value.startsWith("app:")) {
    const pid = Number(value.slice("app:".length));
    if (Number.isInteger(pid) && pid >= 0) return { kind: "app", processId: pid };
  }
  return { kind: "default" };
}
