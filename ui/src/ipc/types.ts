// Records exchanged with the native side. Key case follows the native records: screens and
// recording parameters in camel case, settings, inputs and system records in snake case.

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type ScreenCaptureTarget =
  | { variant: "screen"; id: number }
  | { variant: "window"; id: number }
  | { variant: "area"; screen: number; bounds: Bounds };

export interface ScreenInfo {
  id: number;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  deviceName: string;
  deviceString: string;
  isPrimary: boolean;
  dpi: number;
  refreshRate: number;
}

export interface ScreenState {
  screens: ScreenInfo[];
  selectedScreenId: string | null;
  captureWindowOpen: boolean;
}

export interface CapturableWindow {
  id: number;
  owner_name: string;
  name: string;
  bounds: Bounds;
  refresh_rate: number;
  icon: string | null;
}

export interface WindowHandleInfo {
  handle: number;
  title: string;
  process_id: number;
  process_name: string;
  is_visible: boolean;
  is_valid: boolean;
}

export interface AudioOutputDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface AudioProcessInfo {
  process_id: number;
  process_name: string;
  display_name: string;
  has_audio: boolean;
}

export interface VideoSettings {
  frame_rate: number;
  quality: string;
  preset: string;
  resolution: string;
  format: string;
}

export interface AudioSettings {
  sample_rate: number;
  bitrate: number;
  mic_noise_reduction: boolean;
  microphone_volume_db: number;
  system_audio_volume_db: number;
}

export interface RecordingSettings {
  video: VideoSettings;
  audio: AudioSettings;
}

/** What the recorder page hands over before a recording (read back by the toolbar). */
export interface RecordingParams {
  captureTarget: ScreenCaptureTarget;
  captureSystemAudio: boolean;
  captureMicrophone: boolean;
  microphoneDevice: string | null;
  systemAudioDevice: string | null;
  appProcessId: number | null;
  appIncludeTree: boolean;
  recordingSettings: RecordingSettings;
  outputPath: string;
  /** "screen", "window", "area" or "audio" */
  recordingMode: string;
  isTimerRecordingEnabled: boolean | null;
  timerRecordingDuration: number | null;
  recordingId: string | null;
  screenshotFormat: string;
  hideDesktopIcons: boolean | null;
  hideTaskbar: boolean | null;
  yellowBorder: boolean | null;
  isAudioOnly: boolean | null;
  isTriggeredByShortcut: boolean | null;
  isGameMode: boolean | null;
}

export type RecordingMode = "studio" | "instant";

export interface StartRecordingInputs {
  capture_target: ScreenCaptureTarget;
  capture_system_audio: boolean;
  capture_microphone: boolean;
  microphone_device: string | null;
  system_audio_device: string | null;
  app_process_id: number | null;
  app_include_tree: boolean;
  mode: RecordingMode;
  recording_settings: RecordingSettings | null;
}

export interface DiskInfo {
  total: number;
  available: number;
  used: number;
  usage_percent: number;
  total_formatted: string;
  available_formatted: string;
  used_formatted: string;
}

export interface RecordingDurationEstimate {
  available_space_bytes: number;
  available_space_formatted: string;
  video_bitrate_bps: number;
  video_bitrate_mbps: number;
  audio_bitrate_bps: number;
  total_bitrate_bps: number;
  total_bitrate_mbps: number;
  size_per_second_bytes: number;
  size_per_second_mb: number;
  duration_seconds: number;
  duration_formatted: string;
  encoding_mode: "VBR" | "CBR";
  vbr_efficiency: number | null;
}

export interface SystemStats {
  cpu_usage: number | null;
  cpu_name: string;
  cpu_cores: number;
  memory_usage: number | null;
  memory_used_gb: number | null;
  memory_total_gb: number | null;
  gpu_usage: number | null;
  gpu_name: string | null;
  gpu_memory_used_mb: number | null;
  gpu_memory_total_mb: number | null;
  fps: number | null;
  latency: number | null;
}

export interface FileInfo {
  file_name: string;
  file_type: string;
  file_size: number;
  file_hash: string;
}

export type TaskSchedule =
  | { type: "once"; delay_ms: number }
  | { type: "interval"; interval_ms: number }
  | { type: "dateTime"; timestamp_ms: number }
  | { type: "daily"; time: string }
  | { type: "weekly"; weekday: number; time: string }
  | { type: "monthly"; day: number; time: string }
  | { type: "cron"; expression: string };

export interface TaskConfig {
  id: string;
  name: string;
  description: string | null;
  schedule: TaskSchedule;
  command: string;
  params: unknown;
  maxRetries: number;
  enabled: boolean;
}

export type TaskStatus = "pending" | "running" | "completed" | "cancelled" | { failed: string };

export interface TaskInfo {
  config: TaskConfig;
  status: TaskStatus;
  executionCount: number;
  lastExecution: number | null;
  nextExecution: number | null;
  createdAt: number;
}

export interface Software {
  [key: string]: unknown;
}

/** 摄像头显示样式 */
export type CameraDisplayStyle = "off" | "rectangle" | "circle";

/** 摄像头状态响应 */
export interface CameraStatus {
  enabled: boolean;
  style: CameraDisplayStyle;
}

/** A live-room recording task as a page defines it. */
export interface LiveStreamConfig {
  id: string;
  title: string;
  roomUrl: string;
  filename: string;
  directory: string;
  interval: number;
  line: number;
  status: string;
  cookie?: string | null;
  proxy?: string | null;
  convertToMP4: boolean;
  liveUrls?: string[] | null;
}

export type LiveRecordingStatus = "not_started" | "monitoring" | "recording" | "error";

/** A stored live-room recording task with its state and progress. */
export interface LiveRecordingTaskInfo {
  id: string;
  title: string;
  roomUrl: string;
  filename: string;
  directory: string;
  interval: number;
  line: number;
  cookie: string | null;
  proxy: string | null;
  convertToMP4: boolean;
  liveUrls: string[] | null;
  status: LiveRecordingStatus;
  recordingTime: number | null;
  fileSize: string | null;
  errorMessage: string | null;
}

export interface LiveStreamUrlsResult {
  code: number;
  liveUrls: string[] | null;
  message: string | null;
}

/** The click-effect settings (get_click_show_config / update_click_show_config). */
export interface ClickShowConfig {
  enabled: boolean;
  effectType: string;
  color: string;
  size: number;
  durationMs: number;
  followCursor: boolean;
  sampleInterval: number;
  fadeOutMs: number;
  clickSoundEnabled: boolean;
}

/** One top-level window of another application (list_application_windows). */
export interface ApplicationWindowInfo {
  handle: number;
  title: string;
  process_id: number;
  executable_path: string | null;
  app_name: string | null;
  is_visible: boolean;
  is_minimized: boolean;
  class_name: string | null;
}
