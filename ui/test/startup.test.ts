import { beforeEach, describe, expect, it } from "vitest";
import { startPage } from "../src/logic/startup";
import { defaultRecordingSettings, loadRecordingSettings, saveRecordingSettings, storage, switchRecordingMode, useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";

describe("page start", () => {
  beforeEach(() => useMemoryStorage());
  const cmds = ["show_system_monitor_window", "get_product_config"];

  it.each([
    ["game", true, true],
    ["game", false, false],
    ["normal", true, false],
  ] as const)("mode %s with monitor %s requests the monitor: %s", async (mode, monitor, expected) => {
    const s = defaultRecordingSettings();
    s.video.recordingMode = mode;
    s.video.showPerformanceMonitor = monitor;
    saveRecordingSettings(s);
    const host = new FakeHost(cmds);
    await startPage(fakeBridge(host), "settings");
    expect(host.names().includes("show_system_monitor_window")).toBe(expected);
    expect(host.callsOf("get_product_config")[0].args).toEqual({ productId: "7" });
  });

  it("follows the system theme with nothing stored and notes the main window", async () => {
    const host = new FakeHost(cmds);
    expect(await startPage(fakeBridge(host), "screen")).toEqual({ isMainWindow: true, theme: "system" });
    expect(host.names()).not.toContain("show_system_monitor_window");
  });

  it("keeps going when the monitor window cannot be shown", async () => {
    const s = defaultRecordingSettings();
    s.video.recordingMode = "game";
    saveRecordingSettings(s);
    const host = new FakeHost(cmds).on("show_system_monitor_window", () => {
      throw new Error("no window");
    });
    expect((await startPage(fakeBridge(host), "screen")).theme).toBe("system");
  });
});

describe("recording settings in local storage", () => {
  beforeEach(() => useMemoryStorage());

  it("uses the defaults and completes a partial stored object", () => {
    expect(loadRecordingSettings()).toEqual(defaultRecordingSettings());
    storage().setItem("recordingSettings", JSON.stringify({ video: { frameRate: 60, quality: 5 }, normal: { theme: "dark" } }));
    const s = loadRecordingSettings();
    expect(s.video.frameRate).toBe(60);
    expect(s.video.quality).toBe("web");
    expect(s.normal.theme).toBe("dark");
    expect(s.audio).toEqual({ sampleRate: 48000, bitrate: 192, micNoiseReduction: false });
    expect(s.timer).toEqual({ enabled: false, duration: 120 });
  });

  it("saves the video settings of the mode being left and restores them on return", () => {
    let s = defaultRecordingSettings();
    s.video.frameRate = 60;
    s = switchRecordingMode(s, "game");
    expect(JSON.parse(storage().getItem("normalModeSettings")!)).toEqual({ preset: "medium", frameRate: 60, resolution: "captured", quality: "web", format: "mp4" });
    s.video.frameRate = 120;
    s.video.showPerformanceMonitor = false;
    s = switchRecordingMode(s, "normal");
    expect(JSON.parse(storage().getItem("gameModeSettings")!)).toMatchObject({ frameRate: 120, showPerformanceMonitor: false });
    expect(s.video).toMatchObject({ recordingMode: "normal", frameRate: 60 });
    s = switchRecordingMode(s, "game");
    expect(s.video).toMatchObject({ recordingMode: "game", frameRate: 120, showPerformanceMonitor: false });
  });
});
