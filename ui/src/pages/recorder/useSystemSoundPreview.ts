// The level of the chosen system sound (one device or one application), previewed while no
// recording runs; the recording opens its own capture.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Bridge } from "../../ipc/bridge";
import type { AudioOutputDevice } from "../../ipc/types";
import { meterFraction, type SoundSource } from "../../logic/recording";
import { useEvent } from "../../components/ui";

export function useSystemSoundPreview(
  b: Bridge,
  systemAudio: boolean,
  recording: boolean,
  source: SoundSource,
  outputs: AudioOutputDevice[],
) {
  const [systemLevel, setSystemLevel] = useState(0);
  const previews = useRef({ system: false, app: false });
  const stopPreviews = useCallback(async () => {
    if (previews.current.system) {
      previews.current.system = false;
      await b.tryInvoke("set_system_audio_preview", { deviceId: null });
    }
    if (previews.current.app) {
      previews.current.app = false;
      await b.tryInvoke("set_app_audio_preview", { processId: null });
    }
    setSystemLevel(0);
  }, [b]);
  const previewDevice =
    source.kind === "device" ? source.id : (outputs.find((o) => o.is_default) ?? outputs[0])?.id ?? null;
  useEffect(() => {
    const run = async () => {
      if (!systemAudio || recording) return stopPreviews();
      if (source.kind === "app") {
        if (previews.current.system) {
          previews.current.system = false;
          await b.tryInvoke("set_system_audio_preview", { deviceId: null });
        }
        previews.current.app = true;
        await b.tryInvoke("set_app_audio_preview", { processId: source.processId });
      } else {
        if (previewDevice === null) return;
        if (previews.current.app) {
          previews.current.app = false;
          await b.tryInvoke("set_app_audio_preview", { processId: null });
        }
        previews.current.system = true;
        await b.tryInvoke("set_system_audio_preview", { deviceId: previewDevice });
      }
    };
    void run();
  }, [b, systemAudio, recording, source, previewDevice, stopPreviews]);
  useEffect(() => () => void stopPreviews(), [stopPreviews]);

  useEvent("audio-system-level-change", (db) => {
    if (source.kind !== "app") setSystemLevel(meterFraction(db));
  }, [source]);
  useEvent("audio-app-level-change", (db) => {
    if (source.kind === "app") setSystemLevel(meterFraction(db));
  }, [source]);

  return { systemLevel, stopPreviews, previewDevice };
}
