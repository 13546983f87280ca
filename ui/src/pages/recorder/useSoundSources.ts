// The recorder page's sound: system sound on or off and where it comes from (the default output,
// one output device or one application), and the microphone with its device list and level. The
// microphone feed runs while one is chosen and no recording runs, for the level meter.
import { useCallback, useEffect, useState } from "react";
import type { Bridge } from "../../ipc/bridge";
import type { AudioOutputDevice, AudioProcessInfo } from "../../ipc/types";
import { meterFraction, type SoundSource } from "../../logic/recording";
import { useEvent } from "../../components/ui";

export function useSoundSources(b: Bridge, recording: boolean) {
  const [systemAudio, setSystemAudio] = useState(true);
  const [outputs, setOutputs] = useState<AudioOutputDevice[]>([]);
  const [apps, setApps] = useState<AudioProcessInfo[]>([]);
  const [source, setSource] = useState<SoundSource>({ kind: "default" });
  const [mic, setMic] = useState(false);
  const [mics, setMics] = useState<string[]>([]);
  const [micName, setMicName] = useState<string | null>(null);
  const [micLevel, setMicLevel] = useState(0);

  const loadSoundSources = useCallback(async () => {
    setOutputs((await b.tryInvoke("list_audio_output_devices")) ?? []);
    setApps((await b.tryInvoke("get_audio_processes")) ?? []);
  }, [b]);

  useEffect(() => {
    void loadSoundSources();
    void b.tryInvoke("list_audio_devices").then((list) => {
      setMics(list ?? []);
      setMicName((cur) => cur ?? list?.[0] ?? null);
    });
  }, [b, loadSoundSources]);

  useEffect(() => {
    void b.tryInvoke("set_mic_input", { label: mic && !recording ? micName : null });
  }, [b, mic, micName, recording]);

  useEvent("audio-input-level-change", (db) => setMicLevel(meterFraction(db)));

  return {
    systemAudio,
    setSystemAudio,
    outputs,
    apps,
    source,
    setSource,
    loadSoundSources,
    mic,
    setMic,
    mics,
    micName,
    setMicName,
    micLevel,
  };
}

export type SoundSourcesState = ReturnType<typeof useSoundSources>;
