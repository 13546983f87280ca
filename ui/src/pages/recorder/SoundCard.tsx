// The recorder's "声音" card: system sound and its source with a level meter, and the microphone
// with its device and level.
import { parseSoundSource, soundSourceValue } from "../../logic/recording";
import { Meter, Switch } from "../../components/ui";
import type { SoundSourcesState } from "./useSoundSources";

export function SoundCard({
  sound,
  systemLevel,
  previewDevice,
}: {
  sound: SoundSourcesState;
  /** The previewed system-sound level, 0 to 1. */
  systemLevel: number;
  /** The output device whose sound is previewed, if any. */
  previewDevice: string | null;
}) {
  const { systemAudio, setSystemAudio, outputs, apps, source, setSource, loadSoundSources } = sound;
  const { mic, setMic, mics, micName, setMicName, micLevel } = sound;
  return (
    <section className="card" aria-label="声音">
      <div className="row">
        <span className="row-label">系统声音</span>
        <Switch label="系统声音" checked={systemAudio} onChange={setSystemAudio} />
      </div>
      {systemAudio && (outputs.length > 0 || apps.length > 0) ? (
        <div className="field">
          <select aria-label="声音来源" value={soundSourceValue(source)} onChange={(e) => setSource(parseSoundSource(e.target.value))}>
            <option value="">全部系统声音（默认输出设备）</option>
            {outputs.length > 0 ? (
              <optgroup label="输出设备">
                {outputs.map((o) => (
                  <option key={o.id} value={soundSourceValue({ kind: "device", id: o.id })}>
                    {o.name}
                    {o.is_default ? "（默认）" : ""}
                  </option>
                ))}
              </optgroup>
            ) : null}
            {apps.length > 0 ? (
              <optgroup label="仅录制应用声音">
                {apps.map((a) => (
                  <option key={a.process_id} value={soundSourceValue({ kind: "app", processId: a.process_id })}>
                    {a.display_name || a.process_name}
                  </option>
                ))}
              </optgroup>
            ) : null}
          </select>
          <button type="button" className="icon-button" onClick={() => void loadSoundSources()} title="刷新声音来源" aria-label="刷新声音来源">
            ↻
          </button>
        </div>
      ) : null}
      {systemAudio && (previewDevice !== null || source.kind === "app") ? <Meter level={systemLevel} label="系统声音音量" /> : null}
      <div className="row">
        <span className="row-label">麦克风</span>
        {mics.length === 0 ? <span className="hint">未检测到麦克风</span> : null}
        <Switch label="麦克风" checked={mic} onChange={setMic} disabled={mics.length === 0} />
      </div>
      {mic ? (
        <div className="field">
          <select aria-label="麦克风设备" value={micName ?? ""} onChange={(e) => setMicName(e.target.value || null)}>
            {mics.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      {mic ? <Meter level={micLevel} label="麦克风音量" /> : null}
    </section>
  );
}
