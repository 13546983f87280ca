// The keyboard display windows: a strip with the last key or key combination
// (`keyboard-display`) and a whole keyboard whose keys light up while held
// (`full-keyboard-display`). Both are fed by the native keyboard hook's `keyboard-event`.
import { useEffect, useRef, useState } from "react";
import { bridge } from "../ipc/bridge";
import { useEvent } from "../components/ui";
import { KEYBOARD_ROWS, heldAfter, isKeyboardEvent, stripText } from "../logic/keyboard";

/** The strip's text fades this long after the last press. */
const FADE_MS = 2000;

function CloseButton({ command, closedEvent }: { command: "close_keyboard_display_window" | "close_full_keyboard_display_window"; closedEvent: "keyboard-display-closed" | "full-keyboard-display-closed" }) {
  const b = bridge();
  return (
    <button
      type="button"
      className="kbd-close"
      aria-label="关闭"
      title="关闭"
      onClick={() => {
        void b.emit(closedEvent, null);
        void b.tryInvoke(command);
      }}
    >
      ×
    </button>
  );
}

export function KeyboardDisplayComponent() {
  const [text, setText] = useState<string | null>(null);
  const [fresh, setFresh] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEvent("keyboard-event", (p) => {
    if (!isKeyboardEvent(p) || p.type !== "keydown") return;
    setText((t) => stripText(t, p));
    setFresh(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setFresh(false), FADE_MS);
  });
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <div className="kbd-strip" data-fresh={fresh ? "true" : "false"}>
      <span className="kbd-strip-text" role="status" aria-label="按键">
        {text ?? "等待按键…"}
      </span>
      <CloseButton command="close_keyboard_display_window" closedEvent="keyboard-display-closed" />
    </div>
  );
}

export function FullKeyboardDisplayComponent() {
  const [held, setHeld] = useState<Set<string>>(() => new Set());
  useEvent("keyboard-event", (p) => {
    if (isKeyboardEvent(p)) setHeld((h) => heldAfter(h, p));
  });
  return (
    <div className="kbd-full" role="group" aria-label="全键盘">
      {KEYBOARD_ROWS.map((row, i) => (
        <div className="kbd-row" key={i}>
          {row.map((k) => (
            <span
              key={k.code}
              className={held.has(k.code) ? "kbd-key lit" : "kbd-key"}
              data-code={k.code}
              style={{ flexGrow: k.w ?? 1 }}
            >
              {k.label}
            </span>
          ))}
        </div>
      ))}
      <CloseButton command="close_full_keyboard_display_window" closedEvent="full-keyboard-display-closed" />
    </div>
  );
}
