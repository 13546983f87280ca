// Which native commands exist. A program that injects `commands` into its host object, or
// answers "plugin:app|commands", is authoritative; without that list the pages fall back to
// this one. Keep it in step with `brisko-invoke --list` of the current build. A command on it
// that the program answers as unknown is dropped at its first call (and its controls with it);
// a program that does not know `is_recording` is taken to carry none of these.
export const FALLBACK_NATIVE_COMMANDS: readonly string[] = [
  // screens and windows
  "refresh_screens",
  "get_screens",
  "get_cached_screens",
  "get_selected_screen",
  "list_capture_screens",
  "select_screen",
  "set_selected_screen_id",
  "list_capture_windows_engine",
  "get_windows",
  // recording
  "set_recording_params_cmd",
  "get_recording_params",
  "start_recording",
  "stop_recording",
  "stop_recording_with_id",
  "stop_screen_recording",
  "is_recording",
  "play_start_recording_sound",
  "start_microphone_capture",
  "stop_microphone_capture",
  "is_microphone_muted",
  "calculate_recording_duration",
  "merge_video_segments",
  // files and disk
  "create_dir",
  "delete_file",
  "copy_file",
  "get_disk_space_info",
  "get_file_info",
  "select_directory",
  // sound
  "list_audio_devices",
  "set_mic_input",
  "list_audio_output_devices",
  "get_audio_processes",
  "get_default_output_sample_rate",
  "set_system_audio_preview",
  "set_app_audio_preview",
  // click and keystroke show
  "get_click_show_config",
  "update_click_show_config",
  "toggle_click_show",
  "is_click_show_window_created",
  "switch_click_show_effect",
  "set_trail_enabled",
  "toggle_trail",
  "set_click_sound_enabled",
  "get_click_sound_enabled",
  "create_or_show_click_show_window",
  "close_click_show_window",
  "create_keyboard_display_window",
  "create_full_keyboard_display_window",
  "close_keyboard_display_window",
  "close_full_keyboard_display_window",
  // camera
  "get_camera_status",
  "get_camera_display_style",
  "set_camera_display_style",
  // encoders and system monitor
  "get_available_h264_encoders",
  "get_system_stats",
  "show_system_monitor_window",
  "hide_system_monitor_window",
  "close_system_monitor_window",
  // media tools
  "trim_and_concat_video",
  "open_editor",
  "take_pending_editor_video",
  "get_video_frame_rate",
  "get_keyframe_timestamps",
  "read_file_binary",
  "capture_screenshot",
  "repair_mp4_untrunc",
  "get_editor_video_url",
  // window catalogue and desktop
  "show_window",
];
