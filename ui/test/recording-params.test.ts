import { describe, expect, it } from "vitest";
import {
  buildRecordingParams,
  buildStartInputs,
  meterFraction,
  parseSoundSource,
  shortPath,
  soundSourceValue,
  stripExtension,
  type RecorderChoice,
} from "../src/logic/recording";
import { defaultRecordingSettings } from "../src/store/local";

const choice = (over: Partial<RecorderChoice> = {}): RecorderChoice => ({
  kind: "screen",
  target: { variant: "screen", id: 65537 },
  captureSystemAudio: true,
  captureMicrophone: true,
  microphoneDevice: "virtmic",
  systemAudioDevice: "recsink",
  appProcessId: null,
  outputDir: "/home/u/Desktop/brisko录屏文件",
  ...over,
});
const AT = new Date(2026, 11, 20, 9, 5, 7);

describe("recording parameters from the recorder page", () => {
  it("carries the settings, the choice and a dated file name", () => {
    const s = defaultRecordingSettings();
    s.video.frameRate = 60;
    s.audio.micNoiseReduction = true;
    s.normal.hideTaskbar = true;
    const p = buildRecordingParams(choice(), s, AT);
    expect(p.outputPath).toBe("/home/u/Desktop/brisko录屏文件/录屏_20261220_090507.mp4");
    expect(p.recordingSettings).toEqual({
      video: { frame_rate: 60, quality: "web", preset: "medium", resolution: "captured", format: "mp4" },
      audio: { sample_rate: 48000, bitrate: 192, mic_noise_reduction: true, microphone_volume_db: 0, system_audio_volume_db: 0 },
    });
    expect(p).toMatchObject({ recordingMode: "screen", microphoneDevice: "virtmic", systemAudioDevice: "recsink", hideTaskbar: true, isAudioOnly: false, screenshotFormat: "png", isGameMode: false });
    expect(buildStartInputs(p)).toEqual({
      capture_target: { variant: "screen", id: 65537 },
      capture_system_audio: true,
      capture_microphone: true,
      microphone_device: "virtmic",
      system_audio_device: "recsink",
      app_process_id: null,
      app_include_tree: true,
      mode: "instant",
      recording_settings: p.recordingSettings,
    });
  });

  it("drops the system sound device when one application is chosen and the microphone name when it is off", () => {
    const p = buildRecordingParams(choice({ appProcessId: 77, captureMicrophone: false }), defaultRecordingSettings(), AT);
    expect(p).toMatchObject({ systemAudioDevice: null, appProcessId: 77, microphoneDevice: null });
  });

  it("turns the timer off for GIF and on otherwise when set", () => {
    const s = defaultRecordingSettings();
    s.timer = { enabled: true, duration: 10 };
    expect(buildRecordingParams(choice({ format: "gif" }), s, AT)).toMatchObject({ isTimerRecordingEnabled: false, timerRecordingDuration: null });
    expect(buildRecordingParams(choice({ format: "gif" }), s, AT).outputPath).toMatch(/\.gif$/);
    expect(buildRecordingParams(choice(), s, AT)).toMatchObject({ isTimerRecordingEnabled: true, timerRecordingDuration: 10 });
  });

  it("marks a sound-only recording", () => {
    expect(buildRecordingParams(choice({ kind: "audio" }), defaultRecordingSettings(), AT)).toMatchObject({ recordingMode: "audio", isAudioOnly: true });
  });

  it.each([
    ["/a/b.c/file.mp4", "/a/b.c/file"],
    ["/a/b.c/file", "/a/b.c/file"],
    ["/a/.hidden", "/a/.hidden"],
    ["C:\\\\v\\\\x.avi", "C:\\\\v\\\\x"],
  ])("strips the extension of %s", (path, base) => {
    expect(stripExtension(path)).toBe(base);
  });

  it("shortens long folders for display", () => {
    expect(shortPath("/home/user/Desktop/brisko录屏文件")).toBe("…/Desktop/brisko录屏文件");
    expect(shortPath("/tmp/out")).toBe("/tmp/out");
  });
});

describe("level meters and sound sources", () => {
  it.each([
    [-96, 0],
    [-60, 0],
    [-30, 0.5],
    [0, 1],
    [3, 1],
    [Number.NaN, 0],
    ["-10", 0],
  ])("shows %s dB as %s of the bar", (db, share) => {
    expect(meterFraction(db)).toBeCloseTo(share);
  });

  it.each([
    ["", { kind: "default" }],
    ["device:alsa_output.pci:analog-stereo", { kind: "device", id: "alsa_output.pci:analog-stereo" }],
    ["app:4242", { kind: "app", processId: 4242 }],
    ["app:x", { kind: "default" }],
  ] as const)("reads the choice %j back", (value, source) => {
    expect(parseSoundSource(value)).toEqual(source);
    if (source.kind !== "default" || value === "") expect(soundSourceValue(parseSoundSource(value))).toBe(value);
  });
});
