// The state the pages keep in the web view's local storage (one store shared by all windows).

export const StorageKey = {
  recordingSettings: "recordingSettings",
  normalModeSettings: "normalModeSettings",
  gameModeSettings: "gameModeSettings",
  compatibleModeSettings: "compatibleModeSettings",
  outputDir: "outputDir",
  shortcutConfig: "shortcut-config",
  penShortcutConfig: "pen-shortcut-config",
  keyboardType: "keyboardType",
  hideWindowRecordingWarning: "hideWindowRecordingWarning",
  accessToken: "accessToken",
  user: "user",
  lastLoginInfo: "lastLoginInfo",
  authFactors: "authFactors",
  lastAuthSuccessAt: "lastAuthSuccessAt",
  deviceId: "device_id",
  wechatReauthPending: "brisko.wechat-reauth-pending",
  updateNote: "updateNote",
} as const;

export type ThemeChoice = "system" | "light" | "dark";
export type ScreenshotFormat = "png" | "jpg" | "jpeg" | "bmp";
export type VideoRecordingMode = "normal" | "compatible" | "game";
export type Quality = "minimal" | "social" | "web" | "potato";
export type Preset = "slow" | "medium" | "ultrafast";
export type OutputFormat = "mp4" | "avi" | "mov" | "flv" | "gif";

export interface NormalSettings {
  theme: ThemeChoice;
  screenshotFormat: ScreenshotFormat;
  screenshotSoundEnabled: boolean;
  hideDesktopIcons: boolean;
  hideTaskbar: boolean;
  recordingParams: boolean;
  yellowBorder: boolean;
}

export interface PageVideoSettings {
  recordingMode: VideoRecordingMode;
  frameRate: number;
  quality: Quality;
  preset: Preset;
  resolution: string;
  format: OutputFormat;
  showPerformanceMonitor: boolean;
}

export interface PageAudioSettings {
  sampleRate: number;
  bitrate: number;
  micNoiseReduction: boolean;
}

export interface TimerSettings {
  enabled: boolean;
  /** minutes */
  duration: number;
}

export interface StoredRecordingSettings {
  normal: NormalSettings;
  video: PageVideoSettings;
  audio: PageAudioSettings;
  timer: TimerSettings;
}

export function defaultRecordingSettings(): StoredRecordingSettings {
  return {
    normal: {
      theme: "system",
      screenshotFormat: "png",
      screenshotSoundEnabled: true,
      hideDesktopIcons: false,
      hideTaskbar: false,
      recordingParams: true,
      yellowBorder: false,
    },
    video: {
      recordingMode: "normal",
      frameRate: 30,
      quality: "web",
      preset: "medium",
      resolution: "captured",
      format: "mp4",
      showPerformanceMonitor: true,
    },
    audio: { sampleRate: 48000, bitrate: 192, micNoiseReduction: false },
    timer: { enabled: false, duration: 120 },
  };
}

/** Folder used when no output folder is stored, inside the user's desktop folder. */
export const DEFAULT_OUTPUT_FOLDER_NAME = "brisko录屏文件";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

class MemoryStore implements KeyValueStore {
  private readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

let store: KeyValueStore | null = null;

export function storage(): KeyValueStore {
  if (!store) {
    try {
      store = typeof localStorage !== "undefined" ? localStorage : new MemoryStore();
    } catch {
      store = new MemoryStore();
    }
  }
  return store;
}

/** Replaces the store (tests); returns the new store. */
export function useMemoryStorage(): KeyValueStore {
  store = new MemoryStore();
  return store;
}

export function readJson<T>(key: string): T | null {
  const text = storage().getItem(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): void {
  storage().setItem(key, JSON.stringify(value));
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Fills what a stored object lacks (or holds with the wrong type) from the defaults. */
function mergeDefaults<T>(defaults: T, stored: unknown): T {
  if (!isObject(defaults) || !isObject(stored)) {
    return typeof stored === typeof defaults && stored !== null ? (stored as T) : defaults;
  }
  const out: Record<string, unknown> = {};
  for (const [k, dv] of Object.entries(defaults)) out[k] = mergeDefaults(dv, stored[k]);
  return out as T;
}

/** Whether any recording settings were ever stored. */
export function hasStoredRecordingSettings(): boolean {
  return readJson<unknown>(StorageKey.recordingSettings) !== null;
}

export function loadRecordingSettings(): StoredRecordingSettings {
  return mergeDefaults(defaultRecordingSettings(), readJson<unknown>(StorageKey.recordingSettings));
}

export function saveRecordingSettings(s: StoredRecordingSettings): void {
  writeJson(StorageKey.recordingSettings, s);
}

export type ModeVideoSettings = Pick<PageVideoSettings, "preset" | "frameRate" | "resolution" | "quality" | "format"> & {
  showPerformanceMonitor?: boolean;
};

const modeKey: Record<VideoRecordingMode, string> = {
  normal: StorageKey.normalModeSettings,
  game: StorageKey.gameModeSettings,
  compatible: StorageKey.compatibleModeSettings,
};

/**
 * Switches the recording mode: the video settings of the mode being left are saved under its
 * key, and the ones last used in the new mode (if any) are taken back.
 */
export function switchRecordingMode(s: StoredRecordingSettings, mode: VideoRecordingMode): StoredRecordingSettings {
  const leaving = s.video.recordingMode;
  if (leaving === mode) return s;
  const saved: ModeVideoSettings = {
    preset: s.video.preset,
    frameRate: s.video.frameRate,
    resolution: s.video.resolution,
    quality: s.video.quality,
    format: s.video.format,
  };
  if (leaving === "game") saved.showPerformanceMonitor = s.video.showPerformanceMonitor;
  writeJson(modeKey[leaving], saved);
  const back = readJson<Partial<ModeVideoSettings>>(modeKey[mode]);
  const video = { ...s.video, recordingMode: mode };
  if (back && isObject(back)) {
    const merged = mergeDefaults(
      { preset: video.preset, frameRate: video.frameRate, resolution: video.resolution, quality: video.quality, format: video.format },
      back,
    );
    Object.assign(video, merged);
    if (mode === "game" && typeof back.showPerformanceMonitor === "boolean") {
      video.showPerformanceMonitor = back.showPerformanceMonitor;
    }
  }
  return { ...s, video };
}

export function loadOutputDir(): string | null {
  const v = storage().getItem(StorageKey.outputDir);
  return v && v.trim() ? v : null;
}

export function saveOutputDir(dir: string): void {
  storage().setItem(StorageKey.outputDir, dir);
}

/** The output folder: the stored one, else "brisko录屏文件" in the desktop folder. */
export function resolveOutputDir(desktopDir: string | undefined): string | null {
  const stored = loadOutputDir();
  if (stored) return stored;
  if (!desktopDir) return null;
  return joinPath(desktopDir, DEFAULT_OUTPUT_FOLDER_NAME);
}

export function joinPath(dir: string, name: string): string {
  if (dir.endsWith("/") || dir.endsWith("\\")) return dir + name;
  return `${dir}/${name}`;
}
