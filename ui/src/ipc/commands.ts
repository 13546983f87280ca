// The native commands the pages call, with their argument objects and results.
import type {
  ApplicationWindowInfo,
  AudioOutputDevice,
  CameraDisplayStyle,
  CameraStatus,
  AudioProcessInfo,
  ClickShowConfig,
  Bounds,
  CapturableWindow,
  DiskInfo,
  FileInfo,
  LiveRecordingTaskInfo,
  LiveStreamConfig,
  LiveStreamUrlsResult,
  RecordingDurationEstimate,
  RecordingParams,
  ScreenCaptureTarget,
  ScreenInfo,
  ScreenState,
  Software,
  StartRecordingInputs,
  SystemStats,
  TaskConfig,
  TaskInfo,
  WindowHandleInfo,
} from "./types";

type None = Record<string, never>;

/** Command name -> [arguments, result]. */
export interface CommandMap {
  // files and product configuration
  get_product_config: [{ productId: string; path?: string | null }, Software | null];
  create_dir: [{ path: string }, boolean];
  delete_file: [{ path: string }, boolean];
  remove_empty_dir: [{ path: string }, boolean];
  copy_file: [{ source: string; target: string }, boolean];
  get_disk_space_info: [{ path: string }, DiskInfo];
  get_file_info: [{ inputPath: string }, FileInfo];
  select_directory: [None, string];
  // screens
  get_screens: [None, ScreenInfo[]];
  get_cached_screens: [None, ScreenInfo[]];
  get_selected_screen: [None, ScreenInfo];
  list_capture_screens: [None, ScreenInfo[]];
  refresh_screens: [None, ScreenState];
  select_screen: [{ screenId: string }, ScreenState];
  set_selected_screen_id: [{ screenId: number }, null];
  // recording
  start_recording: [
    { inputs: StartRecordingInputs; outputPath: string; recordingId?: string | null },
    null,
  ];
  stop_recording: [{ recordingId?: string | null }, null];
  stop_recording_with_id: [{ recordingId?: string | null }, null];
  stop_screen_recording: [None, null];
  is_recording: [None, boolean];
  get_recording_params: [None, RecordingParams];
  set_recording_params_cmd: [{ params: RecordingParams }, null];
  calculate_recording_duration: [
    { outputPath: string; frameRate: number; quality: string; preset: string; audioBitrate: number },
    RecordingDurationEstimate,
  ];
  play_start_recording_sound: [None, null];
  start_microphone_capture: [None, null];
  stop_microphone_capture: [None, null];
  is_microphone_muted: [None, boolean];
  get_desktop_session: [None, { sessionType: "wayland" | "x11" }];
  merge_video_segments: [{ segments: string[]; outputPath: string; outputFormat: string }, null];
  // audio
  list_audio_devices: [None, string[]];
  list_audio_output_devices: [None, AudioOutputDevice[]];
  set_mic_input: [{ label?: string | null }, null];
  set_system_audio_preview: [{ deviceId?: string | null }, null];
  set_app_audio_preview: [{ processId?: number | null }, null];
  get_audio_processes: [None, AudioProcessInfo[]];
  get_default_output_sample_rate: [None, number];
  // camera
  list_cameras: [None, string[]];
  get_camera_status: [None, CameraStatus];
  get_camera_display_style: [None, CameraDisplayStyle];
  set_camera_display_style: [{ style: CameraDisplayStyle }, null];
  get_camera_ws_port: [None, number];
  get_camera_ws_token: [None, string];
  set_camera_input: [{ label?: string | null }, null];
  show_camera_window: [None, null];
  stop_camera: [None, null];
  open_camera_legacy_window: [{ cameraName: string }, null];
  close_camera_legacy_window: [None, null];
  // windows of the application
  show_screen_window: [None, null];
  show_settings_window: [None, null];
  show_help_window: [None, null];
  show_capture_area_window: [{ screenId?: number | null }, null];
  close_capture_area_window: [None, null];
  show_screen_recorder_window: [None, null];
  show_main_window: [None, null];
  list_application_windows: [None, ApplicationWindowInfo[]];
  show_recording_toolbar_window: [{ windowWidth?: number | null; shouldMinimize?: boolean | null }, null];
  show_recording_area_border: [
    { x: number; y: number; width: number; height: number; screenId: number },
    null,
  ];
  hide_recording_area_border: [None, null];
  show_system_monitor_window: [None, null];
  hide_system_monitor_window: [None, null];
  close_system_monitor_window: [None, null];
  // click and keystroke show
  get_click_show_config: [None, ClickShowConfig];
  update_click_show_config: [{ config: ClickShowConfig }, null];
  toggle_click_show: [{ enabled: boolean }, null];
  is_click_show_window_created: [None, boolean];
  switch_click_show_effect: [{ effectNumber: number }, null];
  set_trail_enabled: [{ enabled: boolean }, null];
  toggle_trail: [None, boolean];
  set_click_sound_enabled: [{ enabled: boolean }, null];
  get_click_sound_enabled: [None, boolean];
  create_or_show_click_show_window: [{ screenId?: number | null }, null];
  close_click_show_window: [None, null];
  create_keyboard_display_window: [None, null];
  create_full_keyboard_display_window: [None, null];
  close_keyboard_display_window: [None, null];
  close_full_keyboard_display_window: [None, null];
  show_text_display_window: [{ id: string; width?: number | null; height?: number | null }, null];
  show_image_display_window: [{ id: string; width?: number | null; height?: number | null }, null];
  show_text_watermark_window: [{ id: string }, null];
  show_image_watermark_window: [{ id: string }, null];
  create_or_show_pen_window: [None, null];
  hide_or_close_pen_window: [None, null];
  show_pen_window: [None, null];
  hide_pen_window: [None, null];
  focus_pen_window: [None, null];
  ensure_pen_toolbar_on_top: [None, null];
  set_pen_window_click_through: [{ enable: boolean }, null];
  emit_to_pen_window: [{ event: string; payload: string }, null];
  // desktop
  list_capturable_windows: [None, WindowHandleInfo[]];
  get_windows: [None, CapturableWindow[]];
  list_capture_windows_engine: [None, CapturableWindow[]];
  hide_desktop_icons: [None, null];
  show_desktop_icons: [None, null];
  hide_taskbar: [None, null];
  show_taskbar: [None, null];
  // media tools
  open_editor: [{ videoPath: string }, null];
  take_pending_editor_video: [None, string | null];
  get_video_frame_rate: [{ videoPath: string }, number];
  get_keyframe_timestamps: [{ videoPath: string }, number[]];
  get_editor_video_url: [{ videoPath: string }, string];
  read_file_binary: [{ path: string }, number[]];
  trim_and_concat_video: [
    {
      videoPath: string;
      ranges: { start: number; end: number; videoPath?: string | null }[];
      outputPath: string;
      videoFps: number;
      format: string;
      advancedSettings?: AdvancedSettings | null;
      outputWidth?: number | null;
      outputHeight?: number | null;
    },
    null,
  ];
  repair_mp4_untrunc: [{ brokenPath: string; referencePath: string }, string];
  capture_screenshot: [
    {
      captureTarget: ScreenCaptureTarget;
      outputDir: string;
      format?: string | null;
      playSound?: boolean | null;
      isPreview?: boolean | null;
    },
    string,
  ];
  // scheduled tasks
  scheduler_add_task: [{ config: TaskConfig }, null];
  scheduler_remove_task: [{ taskId: string }, null];
  scheduler_pause_task: [{ taskId: string }, null];
  scheduler_resume_task: [{ taskId: string }, null];
  scheduler_get_task: [{ taskId: string }, TaskInfo | null];
  scheduler_get_all_tasks: [None, TaskInfo[]];
  scheduler_clear_all_tasks: [None, null];
  // live-room recording
  add_live_recording_task: [{ config: LiveStreamConfig }, null];
  remove_live_recording_task: [{ taskId: string }, null];
  get_live_recording_task: [{ taskId: string }, LiveRecordingTaskInfo | null];
  get_all_live_recording_tasks: [None, LiveRecordingTaskInfo[]];
  get_live_stream_urls: [{ roomUrl: string; cookie?: string | null; proxy?: string | null }, LiveStreamUrlsResult];
  start_live_recording_task: [{ config: LiveStreamConfig }, null];
  stop_live_recording_task: [{ taskId: string }, null];
  get_default_save_directory: [None, string];
  // system
  get_system_stats: [None, SystemStats];
  get_available_h264_encoders: [None, string[]];
  get_device_uuid: [None, string];
  show_wechat_sign_in_window: [
    { requestId: string; appId: string; mode: string; production: boolean; fastLogin: boolean; focusOnly?: boolean | null },
    null,
  ];
  close_wechat_sign_in_window: [{ requestId: string }, null];
  show_apple_sign_in_window: [{ mode: string; windowWidth?: number | null; windowHeight?: number | null }, null];
}

/** The export dialog's advanced settings: "null" keeps the source's value. */
export interface AdvancedSettings {
  videoCodec: string;
  frameRate: string;
  resolution: string;
  videoBitrate: string;
  audioCodec: string;
  audioChannel: string;
  sampleRate: string;
  audioBitrate: string;
}

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C][0];
export type CommandResult<C extends CommandName> = CommandMap[C][1];

export type { Bounds };
