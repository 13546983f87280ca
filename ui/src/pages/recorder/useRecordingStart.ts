// The start of a recording from the recorder page: checks the folder and the target, builds the
// recording's parameters from the page's choices and the stored settings, lets go of the page's
// own sound previews, hands the parameters over and opens the toolbar window, which runs the
// recording. This window then hides.
import { useCallback, useState } from "react";
import { errorText, type Bridge } from "../../ipc/bridge";
import { buildRecordingParams } from "../../logic/recording";
import { loadRecordingSettings } from "../../store/local";
import type { CaptureTargetState } from "./useCaptureTarget";
import type { SoundSourcesState } from "./useSoundSources";

export interface StartOptions {
  recordingId?: string | null;
  byShortcut?: boolean;
}

export function useRecordingStart(
  b: Bridge,
  recording: boolean,
  setRecording: (on: boolean) => void,
  capture: Pick<CaptureTargetState, "kind" | "target" | "screenId">,
  sound: Pick<SoundSourcesState, "systemAudio" | "source" | "mic" | "micName">,
  outputDir: string | null,
  gif: boolean,
  stopPreviews: () => Promise<void>,
) {
  const [startError, setStartError] = useState<string | null>(null);
  const { kind, target, screenId } = capture;
  const { systemAudio, source, mic, micName } = sound;

  const start = useCallback(
    async (opts: StartOptions = {}) => {
      setStartError(null);
      if (recording) return;
      const s = loadRecordingSettings();
      const dir = outputDir;
      if (!dir) {
        setStartError("请先选择保存位置");
        return;
      }
      const t = target ?? (screenId !== null ? ({ variant: "screen", id: screenId } as const) : null);
      if (!t) {
        setStartError(kind === "window" ? "请选择要录制的窗口" : "没有可录制的屏幕");
        return;
      }
      const ok = await b.tryInvoke("create_dir", { path: dir });
      if (ok === false) {
        setStartError(`无法创建保存目录: ${dir}`);
        return;
      }
      // The recording's sound follows the mix rate of the output device.
      if (systemAudio) {
        const rate = await b.tryInvoke("get_default_output_sample_rate");
        if (typeof rate === "number" && Number.isInteger(rate) && rate > 0) s.audio.sampleRate = rate;
      }
      const params = buildRecordingParams(
        {
          kind,
          target: t,
          captureSystemAudio: systemAudio,
          captureMicrophone: mic && micName !== null,
          microphoneDevice: micName,
          systemAudioDevice: source.kind === "device" ? source.id : null,
          appProcessId: source.kind === "app" ? source.processId : null,
          outputDir: dir,
          format: gif && kind !== "audio" ? "gif" : s.video.format,
          recordingId: opts.recordingId ?? null,
          isTriggeredByShortcut: opts.byShortcut ?? false,
        },
        s,
      );
      // the recorder's own level meter lets go of the microphone before the recording takes it
      await b.tryInvoke("set_mic_input", { label: null });
      await stopPreviews();
      setRecording(true);
      try {
        await b.invoke("set_recording_params_cmd", { params });
        await b.invoke("show_recording_toolbar_window", {
          windowWidth: params.captureMicrophone ? 280 : 260,
          shouldMinimize: !!opts.byShortcut && s.video.recordingMode === "game" && s.video.showPerformanceMonitor,
        });
        await b.hideWindow();
      } catch (e) {
        setRecording(false);
        setStartError(errorText(e));
      }
    },
    [b, recording, setRecording, outputDir, target, screenId, kind, systemAudio, source, mic, micName, gif, stopPreviews],
  );

  return { start, startError };
}
