// A stand-in for the program's host object with fixed answers, for looking at the pages in a
// plain browser (screenshots of every page without the program).
(function () {
  var label = { "/screen-recorder": "screen", "/recording-toolbar": "recording-toolbar", "/settings-window": "settings", "/help-window": "help-window", "/system-monitor": "system-monitor" }[location.pathname] || "screen";
  var screens = [
    { id: 65537, name: "1. 显示器 1 (主显示器)", x: 0, y: 0, width: 1920, height: 1080, deviceName: "DP-1", deviceString: "Virtual", isPrimary: true, dpi: 1.0, refreshRate: 60 },
    { id: 65538, name: "2. 显示器 2", x: 1920, y: 0, width: 1280, height: 1024, deviceName: "DP-2", deviceString: "Virtual", isPrimary: false, dpi: 1.0, refreshRate: 60 },
  ];
  var params = {
    captureTarget: { variant: "screen", id: 65537 }, captureSystemAudio: true, captureMicrophone: true,
    microphoneDevice: "virtmic", systemAudioDevice: null, appProcessId: null, appIncludeTree: true,
    recordingSettings: { video: { frame_rate: 30, quality: "web", preset: "medium", resolution: "captured", format: "mp4" },
      audio: { sample_rate: 48000, bitrate: 192, mic_noise_reduction: false, microphone_volume_db: 0, system_audio_volume_db: 0 } },
    outputPath: "/home/user/Desktop/brisko录屏文件/录屏_20261220_193000.mp4", recordingMode: "screen",
    isTimerRecordingEnabled: false, timerRecordingDuration: null, recordingId: null, screenshotFormat: "png",
    hideDesktopIcons: false, hideTaskbar: false, yellowBorder: false, isAudioOnly: false, isTriggeredByShortcut: false, isGameMode: false,
  };
  var answers = {
    refresh_screens: { screens: screens, selectedScreenId: "65537", captureWindowOpen: false },
    list_audio_devices: ["virtmic", "Built-in Audio Analog Stereo"],
    get_disk_space_info: { total: 268435456000, available: 85899345920, used: 182536110080, usage_percent: 68.0, total_formatted: "250.00 GB", available_formatted: "80.00 GB", used_formatted: "170.00 GB" },
    calculate_recording_duration: { available_space_bytes: 85899345920, available_space_formatted: "80.00 GB", video_bitrate_bps: 4976640, video_bitrate_mbps: 4.97664, audio_bitrate_bps: 192000, total_bitrate_bps: 5168640, total_bitrate_mbps: 5.16864, size_per_second_bytes: 335040, size_per_second_mb: 0.3195, duration_seconds: 256385, duration_formatted: "71小时13分钟5秒", encoding_mode: "VBR", vbr_efficiency: 0.5 },
    get_system_stats: { cpu_usage: 23.5, cpu_name: "Virtual CPU", cpu_cores: 8, memory_usage: 61.2, memory_used_gb: 14.7, memory_total_gb: 24, gpu_usage: null, gpu_name: null, gpu_memory_used_mb: null, gpu_memory_total_mb: null, fps: null, latency: null },
    get_recording_params: params,
    create_dir: true, copy_file: true, delete_file: true,
    get_file_info: { file_name: "录屏_20261220_193000", file_type: "mp4", file_size: 5242880, file_hash: "0".repeat(64) },
    list_capture_windows_engine: [{ id: 41943047, owner_name: "xterm", name: "终端", bounds: { x: 80, y: 60, width: 960, height: 600 }, refresh_rate: 60, icon: null }],
  };
  var listeners = {}, next = 1;
  window.__BRISKO__ = {
    label: label,
    desktopDir: "/home/user/Desktop",
    commands: Object.keys(answers).concat(["start_recording", "stop_recording", "stop_screen_recording", "is_recording", "set_mic_input", "set_selected_screen_id", "play_start_recording_sound", "merge_video_segments"]),
    invoke: function (cmd) { return Promise.resolve(cmd in answers ? answers[cmd] : null); },
    listen: function (event, cb) { var id = next++; listeners[id] = { event: event, cb: cb }; return Promise.resolve(id); },
    unlisten: function (id) { delete listeners[id]; },
    emit: function (event, payload) { Object.keys(listeners).forEach(function (k) { if (listeners[k].event === event) listeners[k].cb(payload); }); },
    emitTo: function (l, event, payload) { if (l === label) this.emit(event, payload); },
    openPath: function () {},
    pickFolder: function () { return Promise.resolve(null); },
  };
})();
