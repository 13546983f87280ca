import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RecordingParams } from "../src/ipc/types";
import { RecordingSession, type SessionState } from "../src/logic/toolbar-session";
import { ALL_COMMANDS, FakeHost, fakeBridge } from "./fake-host";

function params(over: Partial<RecordingParams> = {}, format = "mp4"): RecordingParams {
  return {
    captureTarget: { variant: "screen", id: 7 },
    captureSystemAudio: true,
    captureMicrophone: false,
    microphoneDevice: null,
    systemAudioDevice: "recsink.monitor",
    appProcessId: null,
    appIncludeTree: true,
    recordingSettings: {
      video: { frame_rate: 30, quality: "web", preset: "medium", resolution: "captured", format },
      audio: { sample_rate: 48000, bitrate: 192, mic_noise_reduction: false, microphone_volume_db: 0, system_audio_volume_db: 0 },
    },
    outputPath: `/home/u/out/录屏_1.${format}`,
    recordingMode: "screen",
    isTimerRecordingEnabled: null,
    timerRecordingDuration: null,
    recordingId: null,
    screenshotFormat: "png",
    hideDesktopIcons: null,
    hideTaskbar: null,
    yellowBorder: null,
    isAudioOnly: null,
    isTriggeredByShortcut: null,
    isGameMode: null,
    ...over,
  };
}

function setup(p: RecordingParams, commands = ALL_COMMANDS, keepPieces = true) {
  const host = new FakeHost(commands);
  host.on("get_recording_params", () => p);
  host.on("copy_file", () => true);
  host.on("delete_file", () => true);
  host.on("create_dir", () => true);
  const states: SessionState[] = [];
  const asked: number[] = [];
  const session = new RecordingSession(fakeBridge(host), {
    askKeepPieces: async (n) => {
      asked.push(n);
      return keepPieces;
    },
    onChange: (s) => states.push(s),
  });
  return { host, session, states, asked };
}

async function seconds(n: number) {
  await vi.advanceTimersByTimeAsync(n * 1000);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("countdown and start", () => {
  it("fails without starting when no recording parameters were handed over", async () => {
    const { host, session } = setup(null as unknown as RecordingParams);
    await session.begin();
    await seconds(3);
    expect(session.state).toMatchObject({ phase: "failed", error: "录制参数未设置" });
    expect(host.names()).not.toContain("start_recording");
  });

  it("plays the start sound at 2 and starts at 1 with an .mp4 output path", async () => {
    const { host, session } = setup(params({}, "gif"));
    await session.begin();
    expect(session.state).toMatchObject({ phase: "countdown", count: 3 });
    expect(host.names()).toEqual(["get_recording_params"]);

    await seconds(1);
    expect(session.state.count).toBe(2);
    expect(host.names()).toContain("play_start_recording_sound");
    expect(host.names()).not.toContain("start_recording");

    await seconds(1);
    expect(session.state.phase).toBe("recording");
    const starts = host.callsOf("start_recording");
    expect(starts).toHaveLength(1);
    expect(starts[0].args.outputPath).toBe("/home/u/out/录屏_1.mp4");
    expect(starts[0].args.recordingId).toBeNull();
    expect(starts[0].args.inputs).toMatchObject({
      capture_target: { variant: "screen", id: 7 },
      capture_system_audio: true,
      system_audio_device: "recsink.monitor",
      app_process_id: null,
      app_include_tree: true,
      mode: "instant",
    });
    expect(host.names().indexOf("play_start_recording_sound")).toBeLessThan(host.names().indexOf("start_recording"));
  });

  it("sends no system sound device when one application is chosen", async () => {
    const { host, session } = setup(params({ appProcessId: 4242, appIncludeTree: false }));
    await session.begin();
    await seconds(2);
    expect(host.callsOf("start_recording")[0].args.inputs).toMatchObject({
      system_audio_device: null,
      app_process_id: 4242,
      app_include_tree: false,
    });
  });

  it("skips the countdown for a game-mode start by shortcut", async () => {
    const { host, session } = setup(params({ isTriggeredByShortcut: true, isGameMode: true }));
    await session.begin();
    expect(session.state.phase).toBe("recording");
    expect(host.callsOf("start_recording")).toHaveLength(1);
  });

  it("hides icons, taskbar and shows the area border at the start of the countdown", async () => {
    const area = { variant: "area" as const, screen: 3, bounds: { x: 10, y: 20, width: 640, height: 480 } };
    const { host, session } = setup(params({ captureTarget: area, recordingMode: "area", hideDesktopIcons: true, hideTaskbar: true }));
    await session.begin();
    expect(host.names()).toEqual(["get_recording_params", "hide_desktop_icons", "hide_taskbar", "show_recording_area_border"]);
    expect(host.callsOf("show_recording_area_border")[0].args).toEqual({ x: 10, y: 20, width: 640, height: 480, screenId: 3 });
    await seconds(2);
    await session.stop();
    expect(host.names()).toEqual(expect.arrayContaining(["hide_recording_area_border", "show_desktop_icons", "show_taskbar"]));
  });

  it("sends the elapsed time to the system monitor every second", async () => {
    const { host, session } = setup(params());
    await session.begin();
    await seconds(2);
    await seconds(3);
    const ticks = host.emitted.filter((e) => e.event === "recording-time-update");
    expect(ticks.map((t) => [t.to, t.payload])).toEqual([
      ["system-monitor", 1],
      ["system-monitor", 2],
      ["system-monitor", 3],
    ]);
  });

  it("minimizes the toolbar of a scheduled recording half a second after the start", async () => {
    const { host, session } = setup(params({ recordingId: "scheduled_1_abc" }));
    await session.begin();
    await seconds(2);
    expect(host.callsOf("start_recording")[0].args.recordingId).toBe("scheduled_1_abc");
    expect(host.names()).not.toContain("<minimize>");
    await vi.advanceTimersByTimeAsync(500);
    expect(host.names()).toContain("<minimize>");
  });
});

describe("automatic end", () => {
  it("ends a GIF recording at 30 s even with a longer timer", async () => {
    const { host, session } = setup(params({ isTimerRecordingEnabled: true, timerRecordingDuration: 5 }, "gif"));
    await session.begin();
    await seconds(2);
    await seconds(29);
    expect(session.state.phase).toBe("recording");
    expect(host.callsOf("stop_recording")).toHaveLength(0);
    await seconds(1);
    expect(session.state.elapsed).toBe(30);
    expect(host.callsOf("stop_recording")).toHaveLength(1);
    expect(session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.gif" });
  });

  it("ends a timed recording after the timer's minutes", async () => {
    const { host, session } = setup(params({ isTimerRecordingEnabled: true, timerRecordingDuration: 1 }));
    await session.begin();
    await seconds(2);
    await seconds(59);
    expect(session.state.phase).toBe("recording");
    await seconds(1);
    expect(host.callsOf("stop_recording")).toHaveLength(1);
    expect(session.state.phase).toBe("finished");
  });

  it("keeps going without a timer", async () => {
    const { host, session } = setup(params());
    await session.begin();
    await seconds(2);
    await seconds(120);
    expect(session.state.phase).toBe("recording");
    expect(host.callsOf("stop_recording")).toHaveLength(0);
  });
});

describe("pause, resume and stop", () => {
  it("stops without a pause into the recorded file and tells the recorder", async () => {
    const { host, session } = setup(params());
    await session.begin();
    await seconds(3);
    await session.stop();
    expect(host.emitted).toContainEqual({ to: "screen", event: "screen-recorder://stop-recording", payload: { recordingMode: "screen" } });
    expect(session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.mp4" });
    expect(host.names()).not.toContain("merge_video_segments");
  });

  it("records pieces 片段1, 片段2.mp4, 片段3.mp4 into a folder and joins them", async () => {
    const { host, session, asked } = setup(params());
    await session.begin();
    await seconds(2);
    await seconds(2);
    await session.pause();
    await seconds(5);
    expect(session.state.elapsed).toBe(2);
    await session.resume();
    await seconds(2);
    await session.pause();
    await session.resume();
    await seconds(1);
    await session.stop();

    expect(host.callsOf("create_dir")).toEqual([{ cmd: "create_dir", args: { path: "/home/u/out/录屏_1" } }]);
    expect(host.callsOf("copy_file")[0].args).toEqual({ source: "/home/u/out/录屏_1.mp4", target: "/home/u/out/录屏_1/片段1.mp4" });
    expect(host.callsOf("delete_file")[0].args).toEqual({ path: "/home/u/out/录屏_1.mp4" });
    expect(host.callsOf("start_recording").map((c) => c.args.outputPath)).toEqual([
      "/home/u/out/录屏_1.mp4",
      "/home/u/out/录屏_1/片段2.mp4",
      "/home/u/out/录屏_1/片段3.mp4",
    ]);
    expect(asked).toEqual([3]);
    expect(host.callsOf("merge_video_segments")[0].args).toEqual({
      segments: ["/home/u/out/录屏_1/片段1.mp4", "/home/u/out/录屏_1/片段2.mp4", "/home/u/out/录屏_1/片段3.mp4"],
      outputPath: "/home/u/out/录屏_1.mp4",
      outputFormat: "mp4",
    });
    expect(session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.mp4", keptPieces: true, elapsed: 5 });
    // every piece was stopped before it was moved or joined
    expect(host.callsOf("stop_recording")).toHaveLength(3);
  });

  it("shows the length recorded when pauses cut seconds short", async () => {
    const { host, session } = setup(params());
    await session.begin();
    await seconds(2);
    await seconds(2.9);
    expect(session.state.elapsed).toBe(2);
    await session.pause();
    expect(session.state.elapsed).toBe(2);
    await seconds(4);
    expect(session.state.elapsed).toBe(2);
    await session.resume();
    await seconds(2.9);
    // 2.9 s + 2.9 s recorded
    expect(session.state.elapsed).toBe(5);
    expect(host.emitted.filter((e) => e.event === "recording-time-update").at(-1)?.payload).toBe(5);
    await session.stop();
    expect(session.state).toMatchObject({ phase: "finished", elapsed: 5 });
  });

  it("deletes the pieces after the join when the user does not keep them", async () => {
    const { host, session } = setup(params(), ALL_COMMANDS, false);
    await session.begin();
    await seconds(3);
    await session.pause();
    await session.resume();
    await seconds(1);
    await session.stop();
    const deleted = host.callsOf("delete_file").map((c) => c.args.path);
    expect(deleted).toEqual(["/home/u/out/录屏_1.mp4", "/home/u/out/录屏_1/片段1.mp4", "/home/u/out/录屏_1/片段2.mp4"]);
    // and the folder the pieces were in, now empty
    expect(host.callsOf("remove_empty_dir").map((c) => c.args.path)).toEqual(["/home/u/out/录屏_1"]);
    expect(session.state.keptPieces).toBe(false);
  });

  it("keeps the first piece of another format under its own extension", async () => {
    const { host, session } = setup(params({}, "mov"));
    await session.begin();
    await seconds(3);
    await session.pause();
    await session.resume();
    expect(host.callsOf("copy_file")[0].args).toEqual({ source: "/home/u/out/录屏_1.mov", target: "/home/u/out/录屏_1/片段1.mov" });
    expect(host.callsOf("start_recording")[1].args.outputPath).toBe("/home/u/out/录屏_1/片段2.mp4");
  });

  it("finishes a sound-only recording on its MP3, paused or not", async () => {
    const audio = { recordingMode: "audio", isAudioOnly: true };
    const once = setup(params(audio));
    await once.session.begin();
    await seconds(3);
    await once.session.stop();
    expect(once.host.callsOf("start_recording")[0].args.outputPath).toBe("/home/u/out/录屏_1.mp4");
    expect(once.session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.mp3" });

    const paused = setup(params(audio), ALL_COMMANDS, false);
    await paused.session.begin();
    await seconds(3);
    await paused.session.pause();
    await paused.session.resume();
    await seconds(1);
    await paused.session.stop();
    expect(paused.host.callsOf("copy_file")[0].args).toEqual({ source: "/home/u/out/录屏_1.mp3", target: "/home/u/out/录屏_1/片段1.mp3" });
    expect(paused.host.callsOf("merge_video_segments")[0].args).toEqual({
      segments: ["/home/u/out/录屏_1/片段1.mp3", "/home/u/out/录屏_1/片段2.mp3"],
      outputPath: "/home/u/out/录屏_1.mp3",
      outputFormat: "mp3",
    });
    expect(paused.session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.mp3" });
  });

  it("takes a paused recording that was never resumed as one piece", async () => {
    const { host, session, asked } = setup(params());
    await session.begin();
    await seconds(3);
    await session.pause();
    await session.stop();
    expect(asked).toEqual([]);
    expect(host.callsOf("stop_recording")).toHaveLength(1);
    expect(session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.mp4" });
  });
});

describe("capture failures", () => {
  it("handles a failed screen start as a capture initialisation failure, once", async () => {
    const { host, session } = setup(params({ hideDesktopIcons: true }));
    host.on("start_recording", () => {
      throw new Error("捕获线程启动失败");
    });
    await session.begin();
    await seconds(2);
    await session.handleCaptureInitFailure("again");
    const denied = host.emitted.filter((e) => e.event === "screen-recorder://capture-permission-denied");
    expect(denied).toEqual([{ to: "screen", event: "screen-recorder://capture-permission-denied", payload: { recordingMode: "screen", message: "捕获线程启动失败" } }]);
    expect(host.callsOf("show_desktop_icons")).toHaveLength(1);
    expect(host.callsOf("show_screen_window")).toHaveLength(1);
    expect(session.state.phase).toBe("failed");
    await seconds(5);
    expect(host.emitted.filter((e) => e.event === "recording-time-update")).toHaveLength(0);
  });

  it("shows why a recording that ran out of room stopped, beside its finished file", async () => {
    const { host, session } = setup(params());
    await session.begin();
    await seconds(3);
    expect(session.state.phase).toBe("recording");
    await session.handleDegraded("disk_full", "磁盘空间不足，录制已自动停止");
    expect(session.state).toMatchObject({ phase: "finished", result: "/home/u/out/录屏_1.mp4", error: "磁盘空间不足，录制已自动停止" });
    expect(host.emitted.some((e) => e.event === "screen-recorder://degrade-resolution")).toBe(false);
  });

  it("turns the finished panel into a failure when the quickly stopped file could not be finished", async () => {
    const unfinished = "录制文件未能完成: 写入文件尾失败: No space left on device (错误码 28)";
    for (const during of [false, true]) {
      const { host, session } = setup(params(), ALL_COMMANDS.filter((c) => c !== "stop_recording"));
      let answer: () => void = () => {};
      host.on("stop_screen_recording", () => new Promise<null>((done) => (answer = () => done(null))));
      await session.begin();
      await seconds(3);
      const stopped = session.stop();
      await vi.advanceTimersByTimeAsync(0);
      if (during) await session.handleDegraded("write_failed", unfinished);
      answer();
      await stopped;
      if (!during) {
        expect(session.state.phase).toBe("finished");
        await session.handleDegraded("write_failed", unfinished);
      }
      expect(session.state).toMatchObject({ phase: "failed", error: unfinished });
    }
  });

  it("suggests a lower resolution after a full frame queue", async () => {
    const { host, session } = setup(params());
    await session.begin();
    await seconds(3);
    await session.handleDegraded("buffer_full", "视频缓冲区已满，自动停止录制");
    expect(session.state).toMatchObject({ phase: "finished", error: null });
    expect(host.emitted).toContainEqual({ to: "screen", event: "screen-recorder://degrade-resolution", payload: null });
  });

  it("reports a failed window start as a window-recording error", async () => {
    const { host, session } = setup(params({ captureTarget: { variant: "window", id: 99 }, recordingMode: "window" }));
    host.on("start_recording", () => {
      throw "窗口已关闭";
    });
    await session.begin();
    await seconds(2);
    expect(host.emitted).toContainEqual({ to: "screen", event: "screen-recorder://window-recording-error", payload: { error: "窗口已关闭" } });
    expect(host.emitted.some((e) => e.event === "screen-recorder://capture-permission-denied")).toBe(false);
  });
});

describe("screenshot during a recording", () => {
  it("captures the recorded target into the recording's folder with the stored format", async () => {
    const { host, session } = setup(params({ captureTarget: { variant: "window", id: 42 } }));
    host.on("capture_screenshot", () => "/home/u/out/截图/a.png");
    expect(session.runShortcut("take_screenshot")).toBe(true);
    await session.begin();
    await session.screenshot();
    const call = host.callsOf("capture_screenshot").at(-1)!;
    expect(call.args).toMatchObject({
      captureTarget: { variant: "window", id: 42 },
      outputDir: "/home/u/out",
      format: "png",
      playSound: true,
    });
    expect(session.lastScreenshot).toEqual({ ok: true, text: "/home/u/out/截图/a.png" });
    host.on("capture_screenshot", () => {
      throw new Error("保存截图失败: disk full");
    });
    await session.screenshot();
    expect(session.lastScreenshot?.ok).toBe(false);
    expect(session.lastScreenshot?.text).toContain("保存截图失败");
  });
});
