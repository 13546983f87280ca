// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Bridge, setBridge } from "../src/ipc/bridge";
import type { RecordingParams, ScreenState } from "../src/ipc/types";
import { assignShortcut, loadShortcuts, saveShortcuts } from "../src/logic/shortcuts";
import { storage, useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { advance, buttonIn, clickAndAdvance, renderApp, unmount } from "./render";

const SCREENS: ScreenState = {
  screens: [
    { id: 65537, name: "1. 显示器 1 (主显示器)", x: 0, y: 0, width: 1920, height: 1080, deviceName: "DP-1", deviceString: "", isPrimary: true, dpi: 1, refreshRate: 60 },
  ],
  selectedScreenId: "65537",
  captureWindowOpen: false,
};

let container: HTMLDivElement;

async function render(path: string) {
  container = await renderApp(path);
  await advance();
}

const button = (text: string) => buttonIn(container, text);
const click = clickAndAdvance;

beforeEach(() => {
  vi.useFakeTimers();
  useMemoryStorage();
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

describe("recorder page", () => {
  const commands = ["refresh_screens", "set_selected_screen_id", "list_audio_devices", "create_dir", "get_disk_space_info", "set_recording_params_cmd", "get_recording_params", "show_recording_toolbar_window", "start_recording", "stop_recording", "set_mic_input"];

  it("hands the parameters to the toolbar window and hides itself", async () => {
    const host = new FakeHost(commands);
    host.label = "screen";
    host.on("refresh_screens", () => SCREENS).on("create_dir", () => true).on("list_audio_devices", () => ["virtmic"]);
    host.on("get_disk_space_info", () => ({ total: 100, available: 40, used: 60, usage_percent: 60, total_formatted: "100 B", available_formatted: "40 B", used_formatted: "60 B" }));
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    expect(container.textContent).toContain("可用 40 B / 100 B");
    await click(button("开始录制"));
    const set = host.callsOf("set_recording_params_cmd");
    expect(set).toHaveLength(1);
    const params = set[0].args.params as RecordingParams;
    expect(params.captureTarget).toEqual({ variant: "screen", id: 65537 });
    expect(params.outputPath).toMatch(/^\/home\/u\/Desktop\/brisko录屏文件\/录屏_\d{8}_\d{6}\.mp4$/);
    expect(host.callsOf("show_recording_toolbar_window")[0].args).toEqual({ windowWidth: 260, shouldMinimize: false });
    expect(host.names().indexOf("<hide>")).toBeGreaterThan(host.names().indexOf("show_recording_toolbar_window"));
    expect(host.callsOf("create_dir").map((c) => c.args.path)).toContain("/home/u/Desktop/brisko录屏文件");
    // the toolbar's stop brings the recorder back to rest
    await act(async () => host.fire("screen-recorder://stop-recording", { recordingMode: "screen" }));
    expect(button("开始录制").disabled).toBe(false);
  });

  it("registers the global shortcuts and sends a recording's shortcut to the toolbar window", async () => {
    const assigned = assignShortcut(loadShortcuts(), "stop_recording", "CommandOrControl+Alt+S");
    if (!assigned.ok) throw new Error(assigned.message);
    saveShortcuts(assigned.list);
    const host = new FakeHost(commands);
    host.label = "screen";
    const registered: string[] = [];
    Object.assign(host, {
      shortcuts: {
        register: async (k: string) => (registered.push(k), true),
        unregisterAll: async () => void registered.splice(0),
      },
    });
    host.on("refresh_screens", () => SCREENS).on("create_dir", () => true);
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    expect(registered).toEqual(expect.arrayContaining(["CommandOrControl+Alt+S", "CommandOrControl+H"]));
    await click(button("开始录制"));
    await act(async () => {
      host.fire("global-shortcut", "CommandOrControl+Alt+S");
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(host.emitted.filter((e) => e.event === "shortcut-triggered")).toEqual([
      { to: "recording-toolbar", event: "shortcut-triggered", payload: "stop_recording" },
    ]);
    expect(host.callsOf("stop_recording")).toHaveLength(0);
  });

  it("says so when the output folder could not be opened", async () => {
    const host = new FakeHost(commands);
    host.label = "screen";
    host.on("refresh_screens", () => SCREENS).on("create_dir", () => true).on("list_audio_devices", () => []);
    let opened = "";
    host.onRaw("plugin:opener|open_path", (args) => {
      opened = String(args.path);
      throw `未找到可以打开文件夹的文件管理器: ${opened}`;
    });
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    await click(button("打开"));
    expect(opened).toBe("/home/u/Desktop/brisko录屏文件");
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      "无法打开文件夹: 未找到可以打开文件夹的文件管理器: /home/u/Desktop/brisko录屏文件",
    );
  });

  it("lowers the stored frame rate and tells the user when a recording could not keep up", async () => {
    const host = new FakeHost(commands);
    host.label = "screen";
    host.on("refresh_screens", () => SCREENS);
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    await act(async () => host.fire("screen-recorder://degrade-resolution", null));
    expect(JSON.parse(storage().getItem("recordingSettings")!).video.frameRate).toBe(24);
    expect(container.textContent).toContain("已将帧率降低为 24 FPS");
    expect(host.names()).toContain("<show>");
  });

  it("shows the capture failure sent by the toolbar", async () => {
    const host = new FakeHost(commands);
    host.label = "screen";
    host.on("refresh_screens", () => SCREENS);
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    await act(async () => host.fire("screen-recorder://capture-permission-denied", { recordingMode: "screen", message: "捕获线程启动失败" }));
    expect(container.querySelector("[role=dialog]")?.textContent).toContain("捕获线程启动失败");
  });

  it("offers no start of a recording outside the program", async () => {
    setBridge(new Bridge(null));
    await render("/screen-recorder");
    expect(container.textContent).toContain("录制功能尚未就绪");
    expect([...container.querySelectorAll("button")].some((b) => b.textContent === "开始录制")).toBe(false);
  });
});

async function choose(label: string, value: string) {
  const el = container.querySelector<HTMLSelectElement>(`select[aria-label="${label}"]`);
  if (!el) throw new Error(`no select ${label}`);
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
    await vi.advanceTimersByTimeAsync(10);
  });
}

function meter(label: string): number | null {
  const m = container.querySelector(`[role=meter][aria-label="${label}"]`);
  return m ? Number(m.getAttribute("aria-valuenow")) : null;
}

describe("recorder area selection", () => {
  it("shows a selection under way until the capture-area window sends the area", async () => {
    const host = new FakeHost(["refresh_screens", "show_capture_area_window"]).on("refresh_screens", () => SCREENS);
    host.label = "screen";
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    await click(button("区域"));
    await act(async () => host.fire("ravo-window://capture-area/state/pending", null));
    expect(container.querySelector('[aria-label="录制内容"] [role=status]')?.textContent).toBe("正在选择录制区域…");
    await act(async () =>
      host.fire("ravo-window://capture-area/selected", { variant: "area", screen: 65537, bounds: { x: 10, y: 20, width: 640, height: 360 } }),
    );
    expect(container.querySelector('[aria-label="录制内容"] [role=status]')).toBeNull();
    expect(container.textContent).toContain("已选区域 640×360（10, 20）");
  });
});

describe("recorder sound sources", () => {
  const commands = [
    "refresh_screens", "create_dir", "set_recording_params_cmd", "get_recording_params", "show_recording_toolbar_window",
    "start_recording", "stop_recording", "list_audio_devices", "set_mic_input", "list_audio_output_devices",
    "get_audio_processes", "set_system_audio_preview", "set_app_audio_preview", "get_default_output_sample_rate",
  ];
  function host() {
    const h = new FakeHost(commands);
    h.label = "screen";
    h.on("refresh_screens", () => SCREENS).on("create_dir", () => true).on("list_audio_devices", () => ["virtmic"]);
    h.on("list_audio_output_devices", () => [
      { id: "sink-a", name: "扬声器 A", is_default: false },
      { id: "sink-b", name: "扬声器 B", is_default: true },
    ]);
    h.on("get_audio_processes", () => [{ process_id: 4242, process_name: "player", display_name: "播放器", has_audio: true }]);
    h.on("get_default_output_sample_rate", () => 44100);
    setBridge(fakeBridge(h));
    return h;
  }

  it("previews the default output device and shows its level from dB", async () => {
    const h = host();
    await render("/screen-recorder");
    expect(h.callsOf("set_system_audio_preview").at(-1)?.args).toEqual({ deviceId: "sink-b" });
    await act(async () => h.fire("audio-system-level-change", -30));
    expect(meter("系统声音音量")).toBe(50);
    // the microphone's level arrives in dB as well
    await click(container.querySelector<HTMLButtonElement>('[role=switch][aria-label="麦克风"]')!);
    await act(async () => h.fire("audio-input-level-change", -96));
    expect(meter("麦克风音量")).toBe(0);
    await act(async () => h.fire("audio-input-level-change", 0));
    expect(meter("麦克风音量")).toBe(100);
  });

  it("records one application's sound at the output's mix rate, the previews let go first", async () => {
    const h = host();
    await render("/screen-recorder");
    await choose("声音来源", "app:4242");
    expect(h.callsOf("set_system_audio_preview").at(-1)?.args).toEqual({ deviceId: null });
    expect(h.callsOf("set_app_audio_preview").at(-1)?.args).toEqual({ processId: 4242 });
    await act(async () => h.fire("audio-app-level-change", -15));
    expect(meter("系统声音音量")).toBe(75);
    await click(button("开始录制"));
    const params = h.callsOf("set_recording_params_cmd")[0].args.params as RecordingParams;
    expect(params.appProcessId).toBe(4242);
    expect(params.systemAudioDevice).toBeNull();
    expect(params.recordingSettings.audio.sample_rate).toBe(44100);
    const names = h.names();
    expect(names.lastIndexOf("set_app_audio_preview")).toBeLessThan(names.indexOf("set_recording_params_cmd"));
    expect(h.callsOf("set_app_audio_preview").at(-1)?.args).toEqual({ processId: null });
  });

  it("records the chosen output device", async () => {
    const h = host();
    await render("/screen-recorder");
    await choose("声音来源", "device:sink-a");
    expect(h.callsOf("set_system_audio_preview").at(-1)?.args).toEqual({ deviceId: "sink-a" });
    await click(button("开始录制"));
    const params = h.callsOf("set_recording_params_cmd")[0].args.params as RecordingParams;
    expect(params.systemAudioDevice).toBe("sink-a");
    expect(params.appProcessId).toBeNull();
  });
});

describe("sign-in guard", () => {
  function token(exp: number) {
    const enc = (o: object) => btoa(JSON.stringify(o)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
    return `${enc({ alg: "none" })}.${enc({ exp })}.x`;
  }

  it("sends an expired token to sign-in, whose skip button leads back to the recorder", async () => {
    const host = new FakeHost(["refresh_screens"]);
    host.on("refresh_screens", () => SCREENS);
    setBridge(fakeBridge(host));
    storage().setItem("accessToken", token(Math.floor(Date.now() / 1000) - 10));
    await render("/screen-recorder");
    expect(container.textContent).toContain("登录已过期，请重新登录");
    expect(storage().getItem("accessToken")).toBeNull();
    await click(button("跳过登录"));
    expect(container.querySelector(".recorder-page")).not.toBeNull();
  });

  it("opens the recorder with a valid token", async () => {
    const host = new FakeHost([]);
    setBridge(fakeBridge(host));
    storage().setItem("accessToken", token(Math.floor(Date.now() / 1000) + 3600));
    await render("/screen-recorder");
    expect(container.querySelector(".recorder-page")).not.toBeNull();
  });
});

describe("recording toolbar page", () => {
  const toolbarCommands = ["get_recording_params", "start_recording", "stop_recording", "play_start_recording_sound", "show_screen_window", "get_file_info"];
  const params = (recordingId: string | null): RecordingParams => ({
    captureTarget: { variant: "screen", id: 65537 },
    captureSystemAudio: false,
    captureMicrophone: false,
    microphoneDevice: null,
    systemAudioDevice: null,
    appProcessId: null,
    appIncludeTree: true,
    recordingSettings: {
      video: { frame_rate: 30, quality: "web", preset: "medium", resolution: "captured", format: "mp4" },
      audio: { sample_rate: 48000, bitrate: 192, mic_noise_reduction: false, microphone_volume_db: 0, system_audio_volume_db: 0 },
    },
    outputPath: "/out/录屏_1.mp4",
    recordingMode: "screen",
    isTimerRecordingEnabled: null,
    timerRecordingDuration: null,
    recordingId,
    screenshotFormat: "png",
    hideDesktopIcons: null,
    hideTaskbar: null,
    yellowBorder: null,
    isAudioOnly: null,
    isTriggeredByShortcut: null,
    isGameMode: null,
  });

  // The page in a window of the recorder's bar size, its content `scrollWidth` wide.
  function barWindow(scrollWidth = 0) {
    Object.defineProperty(window, "innerWidth", { value: 260, configurable: true });
    Object.defineProperty(window, "innerHeight", { value: 40, configurable: true });
    Object.defineProperty(document.documentElement, "scrollWidth", { value: scrollWidth, configurable: true });
  }

  async function started(recordingId: string | null, over: Partial<RecordingParams> = {}, setUp?: (host: FakeHost) => void) {
    const host = new FakeHost([...toolbarCommands, "open_editor"]);
    barWindow();
    setUp?.(host);
    host.on("get_recording_params", () => ({ ...params(recordingId), ...over }));
    host.on("get_file_info", () => ({ file_name: "录屏_1", file_type: "mp4", file_size: 2048, file_hash: "" }));
    setBridge(fakeBridge(host));
    await render("/recording-toolbar");
    expect(container.querySelector(".countdown .count")?.textContent).toBe("3");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(host.callsOf("start_recording")).toHaveLength(1);
    return host;
  }

  it("grows its window about its middle until the bar's time and buttons fit", async () => {
    const host = await started(null, {}, (h) => {
      h.onRaw("plugin:window|geometry", () => ({ x: 830, y: 960, width: 260, height: 40 }));
      barWindow(301);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(host.callsOf("plugin:window|set_position").at(-1)?.args).toEqual({ x: 810, y: 960 });
    expect(host.callsOf("plugin:window|set_size").at(-1)?.args).toEqual({ width: 301, height: 40 });
  });

  it("keeps its window when the bar fits", async () => {
    const host = await started(null, {}, (h) => {
      h.onRaw("plugin:window|geometry", () => ({ x: 830, y: 960, width: 260, height: 40 }));
      barWindow(258);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(host.callsOf("plugin:window|set_size")).toEqual([]);
    expect(host.callsOf("plugin:window|set_position")).toEqual([]);
  });

  it("stops on the scheduler's stop of its own recording and shows the file", async () => {
    const host = await started("scheduled_1_abcdefghi");
    await act(async () => host.fire("scheduled-recording-stop", { recordingId: "scheduled_9_other" }));
    expect(host.callsOf("stop_recording")).toHaveLength(0);
    await act(async () => {
      host.fire("scheduled-recording-stop", { recordingId: "scheduled_1_abcdefghi" });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(host.callsOf("stop_recording")).toHaveLength(1);
    expect(container.textContent).toContain("录屏_1.mp4");
    expect(container.textContent).toContain("2.00 KB");
    // the 40 px bar grows to show the finished file
    expect(host.callsOf("plugin:window|set_size").at(-1)?.args).toEqual({ width: 340, height: 190 });
    await click(button("完成"));
    expect(host.names()).toEqual(expect.arrayContaining(["show_screen_window", "<close>"]));
  });

  it.each([
    ["a video", { outputPath: "/out/录屏_1.mp4" }, "/out/录屏_1.mp4", true],
    ["a sound-only recording", { outputPath: "/out/录音_1.mp3", recordingMode: "audio", isAudioOnly: true }, "/out/录音_1.mp3", false],
  ])("offers the editor for the finished file only when it is a video: %s", async (_, over, file, editable) => {
    const host = await started(null, over);
    await clickAndAdvance(button("停止"));
    expect(container.textContent).toContain(file.slice(5));
    const edit = [...container.querySelectorAll("button")].find((x) => x.textContent?.trim() === "编辑");
    expect(edit !== undefined).toBe(editable);
    if (edit) {
      await click(edit);
      expect(host.callsOf("open_editor")[0].args).toEqual({ videoPath: file });
    }
  });

  it("stays a bar while counting down and recording", async () => {
    const host = await started(null);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(container.querySelector(".elapsed")?.textContent).toBe("00:02");
    expect(host.callsOf("plugin:window|set_size")).toHaveLength(0);
  });

  it("hands a capture failure reported after the start to the recorder", async () => {
    const host = await started(null);
    await act(async () => {
      host.fire("recording-capture-init-failed", { message: "设备断开" });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(host.emitted).toContainEqual({ to: "screen", event: "screen-recorder://capture-permission-denied", payload: { recordingMode: "screen", message: "设备断开" } });
    expect(container.textContent).toContain("录制失败：设备断开");
  });
});

describe("settings page", () => {
  it("switches the start with the desktop through the shell", async () => {
    const host = new FakeHost([]);
    host.label = "settings";
    let on = false;
    host.onRaw("plugin:autostart|is_enabled", () => on);
    host.onRaw("plugin:autostart|enable", () => ((on = true), null));
    setBridge(fakeBridge(host));
    await render("/settings-window");
    const sw = container.querySelector<HTMLButtonElement>('[role=switch][aria-label="开机自动启动"]')!;
    expect(sw.getAttribute("aria-checked")).toBe("false");
    await click(sw);
    expect(host.names()).toContain("plugin:autostart|enable");
    expect(sw.getAttribute("aria-checked")).toBe("true");
  });

  it("keeps the notes of an offered update and shows them", async () => {
    const host = new FakeHost([]);
    host.label = "settings";
    host.onRaw("plugin:updater|check", () => ({ available: true, version: "0.2.0", notes: "修复录制问题", date: "" }));
    setBridge(fakeBridge(host));
    await render("/settings-window");
    await click(button("检查更新"));
    expect(container.textContent).toContain("发现新版本 0.2.0");
    expect(storage().getItem("updateNote")).toBe("0.2.0：修复录制问题");
    expect(container.textContent).toContain("更新说明：0.2.0：修复录制问题");
    host.onRaw("plugin:updater|download_and_install", () => {
      throw "签名无效";
    });
    await click(button("下载更新"));
    expect(container.textContent).toContain("下载更新失败：签名无效");
  });

  it("offers the fallback capture under its own name and says what it does", async () => {
    const host = new FakeHost([]);
    host.label = "settings";
    setBridge(fakeBridge(host));
    await render("/settings-window");
    const sw = container.querySelector<HTMLButtonElement>('[role=switch][aria-label="去掉黄色边框或解决无法录制"]');
    expect(sw).not.toBeNull();
    expect(container.textContent).not.toContain("录制区域黄色边框");
    expect(container.querySelector('[data-testid="fallback-capture-hint"]')?.textContent).toContain("抓取整个显示器的画面");
    await click(sw!);
    expect(JSON.parse(storage().getItem("recordingSettings")!).normal.yellowBorder).toBe(true);
  });

  it("announces its closing so that the recorder comes back", async () => {
    const host = new FakeHost([]);
    host.label = "settings";
    setBridge(fakeBridge(host));
    await render("/settings-window");
    await click(button("完成"));
    expect(host.emitted).toContainEqual({ to: null, event: "settings-window-closed", payload: null });
    expect(host.names()).toContain("<close>");
  });
});

describe("editor page", () => {
  const commands = ["take_pending_editor_video", "get_editor_video_url", "get_video_frame_rate", "get_keyframe_timestamps", "trim_and_concat_video"];

  async function loaded(host: FakeHost, duration: number) {
    setBridge(fakeBridge(host));
    await render("/editor");
    const video = container.querySelector<HTMLVideoElement>("#editor-video");
    if (!video) throw new Error(`no video: ${container.textContent}`);
    Object.defineProperty(video, "duration", { value: duration, configurable: true });
    await act(async () => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    return video;
  }

  it("opens the pending video through its address, keeps a range and exports it", async () => {
    const host = new FakeHost(commands);
    host.label = "editor";
    host.on("take_pending_editor_video", () => "/v/录屏 1.mp4");
    host.on("get_editor_video_url", () => "http://127.0.0.1:1234/video/t/x.mp4");
    host.on("get_video_frame_rate", () => 25).on("get_keyframe_timestamps", () => [0, 1, 2]);
    host.on("trim_and_concat_video", () => null);
    const video = await loaded(host, 3);
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:1234/video/t/x.mp4");
    expect(host.callsOf("get_editor_video_url")[0].args).toEqual({ videoPath: "/v/录屏 1.mp4" });
    expect(container.querySelectorAll(".timeline-key")).toHaveLength(3);
    expect(button("导出").disabled).toBe(true); // nothing kept yet
    await click(button("保留此后 5 秒"));
    expect(container.querySelectorAll(".timeline-range")).toHaveLength(1);
    await click(button("导出"));
    const args = host.callsOf("trim_and_concat_video")[0].args;
    expect(args).toMatchObject({
      videoPath: "/v/录屏 1.mp4",
      ranges: [{ start: 0, end: 3, videoPath: null }],
      outputPath: "/v/录屏 1_剪辑.mp4",
      videoFps: 25,
      format: "mp4",
      advancedSettings: null,
    });
    expect(container.querySelector("#export-status")?.textContent).toContain("导出完成：/v/录屏 1_剪辑.mp4");
  });

  it("opens a video sent to the open window and shows a failed export's text", async () => {
    const host = new FakeHost(commands);
    host.label = "editor";
    host.on("take_pending_editor_video", () => null);
    host.on("get_editor_video_url", () => "http://127.0.0.1:1/video/t/b.mp4");
    host.on("get_video_frame_rate", () => 30).on("get_keyframe_timestamps", () => []);
    host.on("trim_and_concat_video", () => {
      throw new Error("ffmpeg 裁剪失败: disk full");
    });
    setBridge(fakeBridge(host));
    await render("/editor");
    expect(container.textContent).toContain("打开一个视频");
    await act(async () => host.fire("editor://open-video", { videoPath: "/v/b.mp4" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    const video = container.querySelector<HTMLVideoElement>("#editor-video")!;
    Object.defineProperty(video, "duration", { value: 10, configurable: true });
    await act(async () => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    await click(button("保留此后 5 秒"));
    await click(button("导出"));
    expect(container.querySelector("#export-status")?.textContent).toContain("导出失败：ffmpeg 裁剪失败: disk full");
  });
});

describe("repair dialog", () => {
  it("repairs the damaged file with the reference and shows where the result went", async () => {
    const host = new FakeHost(["refresh_screens", "repair_mp4_untrunc", "open_editor"]);
    host.label = "screen";
    host.on("refresh_screens", () => SCREENS).on("repair_mp4_untrunc", () => "/v/a_已修复.mp4");
    setBridge(fakeBridge(host));
    await render("/screen-recorder");
    await click(button("修复视频"));
    const input = (label: string) => container.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
    const type = async (el: HTMLInputElement, value: string) => {
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        set.call(el, value);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    expect(button("开始修复").disabled).toBe(true);
    await type(input("损坏视频"), " /v/a.mp4 ");
    await type(input("参考视频"), "/v/good.mp4");
    await click(button("开始修复"));
    expect(host.callsOf("repair_mp4_untrunc")[0].args).toEqual({ brokenPath: "/v/a.mp4", referencePath: "/v/good.mp4" });
    expect(container.textContent).toContain("修复完成：/v/a_已修复.mp4");
    await click(button("编辑"));
    expect(host.callsOf("open_editor")[0].args).toEqual({ videoPath: "/v/a_已修复.mp4" });
  });
});
