// Which native commands exist. A program that injects `commands` into its host object is
// authoritative; without that list the pages fall back to this one. Keep it in step with
// `brisko-invoke --list` of the current build: a control whose command is missing is hidden.
export const FALLBACK_NATIVE_COMMANDS: readonly string[] = [
  "refresh_screens",
  "get_screens",
  "get_cached_screens",
  "get_selected_screen",
  "set_selected_screen_id",
  "list_capturable_windows",
  "start_recording",
  "stop_recording",
  "stop_screen_recording",
  "is_recording",
  "get_disk_space_info",
  "calculate_recording_duration",
  "get_system_stats",
  "get_file_info",
  "list_audio_devices",
  "set_mic_input",
];
