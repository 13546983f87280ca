// The recorder's controls for click effects, the cursor trail, the click sound and the
// keyboard displays. The effect and the trail follow the tray as well.
import { useEffect, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import { CLICK_EFFECTS, effectNumberOf, type KeyboardType } from "../logic/keyboard";
import { storage } from "../store/local";
import { Segmented, Switch, useEvent } from "./ui";
import { INPUT_NEEDS_X11, WaylandNote } from "./WaylandNote";

function storedKeyboardType(): KeyboardType {
  return storage().getItem("keyboardType") === "full" ? "full" : "strip";
}

export function ShowControls() {
  const b = bridge();
  const [effect, setEffect] = useState(0);
  const [trail, setTrail] = useState(false);
  const [sound, setSound] = useState(false);
  const [keys, setKeys] = useState(false);
  const [kind, setKind] = useState<KeyboardType>(storedKeyboardType);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void b.tryInvoke("get_click_show_config").then((c) => c && setEffect(effectNumberOf(c.effectType)));
    void b.tryInvoke("get_click_sound_enabled").then((v) => typeof v === "boolean" && setSound(v));
  }, [b]);

  useEvent("click-show-state-changed", (p) => {
    setEffect(effectNumberOf(p.effect));
    setTrail(p.trailEnabled);
  });
  useEvent("click-show-trail-changed", (p) => setTrail(p.enabled));
  useEvent("keyboard-display-closed", () => kind === "strip" && setKeys(false), [kind]);
  useEvent("full-keyboard-display-closed", () => kind === "full" && setKeys(false), [kind]);

  // The overlay serves the effect, the trail and the click sound; with all three off nothing
  // needs it (nor its pointer watch), so it is closed.
  const closeIfUnused = async (now: { effect: number; trail: boolean; sound: boolean }) => {
    if (now.effect === 0 && !now.trail && !now.sound) {
      await b.invoke("close_click_show_window");
    }
  };
  const run = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const openCmd = (k: KeyboardType) => (k === "full" ? "create_full_keyboard_display_window" : "create_keyboard_display_window");
  const closeCmd = (k: KeyboardType) => (k === "full" ? "close_full_keyboard_display_window" : "close_keyboard_display_window");

  return (
    <section className="card" aria-label="鼠标与键盘">
      <WaylandNote text={INPUT_NEEDS_X11} />
      <div className="row">
        <span className="row-label">点击特效</span>
        <select
          aria-label="点击特效"
          value={effect}
          onChange={(e) => {
            const n = Number(e.target.value);
            setEffect(n);
            void run(async () => {
              await b.invoke("switch_click_show_effect", { effectNumber: n });
              await closeIfUnused({ effect: n, trail, sound });
            });
          }}
        >
          {CLICK_EFFECTS.map((e) => (
            <option key={e.number} value={e.number}>
              {e.label}
            </option>
          ))}
        </select>
      </div>
      <div className="row">
        <span className="row-label">鼠标拖尾</span>
        <Switch
          label="鼠标拖尾"
          checked={trail}
          onChange={(v) => {
            setTrail(v);
            void run(async () => {
              await b.invoke("set_trail_enabled", { enabled: v });
              // The trail is drawn in the effect overlay.
              if (v) await b.invoke("create_or_show_click_show_window", {});
              else await closeIfUnused({ effect, trail: false, sound });
            });
          }}
        />
      </div>
      <div className="row">
        <span className="row-label">点击音效</span>
        <Switch
          label="点击音效"
          checked={sound}
          onChange={(v) => {
            setSound(v);
            void run(async () => {
              await b.invoke("set_click_sound_enabled", { enabled: v });
              if (v) await b.invoke("create_or_show_click_show_window", {});
              else await closeIfUnused({ effect, trail, sound: false });
            });
          }}
        />
      </div>
      <div className="row">
        <span className="row-label">按键显示</span>
        <Segmented
          label="按键显示方式"
          value={kind}
          options={[
            { value: "strip", label: "按键条" },
            { value: "full", label: "全键盘" },
          ]}
          onChange={(k) => {
            storage().setItem("keyboardType", k);
            const was = kind;
            setKind(k);
            if (keys) {
              void run(async () => {
                await b.invoke(closeCmd(was));
                await b.invoke(openCmd(k));
              });
            }
          }}
        />
        <Switch
          label="按键显示"
          checked={keys}
          onChange={(v) => {
            setKeys(v);
            void run(() => b.invoke(v ? openCmd(kind) : closeCmd(kind)));
          }}
        />
      </div>
      {error ? (
        <div className="error-text" role="alert">
          {error}
        </div>
      ) : null}
    </section>
  );
}
