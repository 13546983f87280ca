// What the keyboard display pages make of `keyboard-event`.

export interface KeyboardEventPayload {
  key: string;
  code: string;
  type: "keydown" | "keyup";
  timestamp: number;
  display_text: string | null;
}

/** Which keyboard display window the recorder opens (local storage `keyboardType`). */
export type KeyboardType = "strip" | "full";

export function isKeyboardEvent(p: unknown): p is KeyboardEventPayload {
  if (typeof p !== "object" || p === null) return false;
  const e = p as Record<string, unknown>;
  return typeof e.key === "string" && typeof e.code === "string" && (e.type === "keydown" || e.type === "keyup");
}

/** The strip's text after an event: a press shows its combination, else its key; a release changes nothing. */
export function stripText(current: string | null, e: KeyboardEventPayload): string | null {
  if (e.type !== "keydown") return current;
  return e.display_text ?? e.key;
}

/** The codes held down after an event. */
export function heldAfter(held: ReadonlySet<string>, e: KeyboardEventPayload): Set<string> {
  const next = new Set(held);
  if (e.type === "keydown") next.add(e.code);
  else next.delete(e.code);
  return next;
}

export interface KeyCap {
  code: string;
  label: string;
  /** Width in key units (1 = a letter key). */
  w?: number;
}

const row = (codes: string, labels: string): KeyCap[] => {
  const c = codes.split(" ");
  const l = labels.split(" ");
  return c.map((code, i) => ({ code, label: l[i] ?? code }));
};

/** A full keyboard (US layout), by the codes of `keyboard-event`. */
export const KEYBOARD_ROWS: KeyCap[][] = [
  row("Escape F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 PrintScreen ScrollLock Pause", "Esc F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 PrtSc ScrLk Pause"),
  [
    ...row("Backquote Digit1 Digit2 Digit3 Digit4 Digit5 Digit6 Digit7 Digit8 Digit9 Digit0 Minus Equal", "` 1 2 3 4 5 6 7 8 9 0 - ="),
    { code: "Backspace", label: "Backspace", w: 2 },
    ...row("Insert Home PageUp NumLock NumpadDivide NumpadMultiply NumpadSubtract", "Ins Home PgUp Num / * -"),
  ],
  [
    { code: "Tab", label: "Tab", w: 1.5 },
    ...row("KeyQ KeyW KeyE KeyR KeyT KeyY KeyU KeyI KeyO KeyP BracketLeft BracketRight", "Q W E R T Y U I O P [ ]"),
    { code: "Backslash", label: "\\", w: 1.5 },
    ...row("Delete End PageDown Numpad7 Numpad8 Numpad9 NumpadAdd", "Del End PgDn 7 8 9 +"),
  ],
  [
    { code: "CapsLock", label: "Caps", w: 1.75 },
    ...row("KeyA KeyS KeyD KeyF KeyG KeyH KeyJ KeyK KeyL Semicolon Quote", "A S D F G H J K L ; '"),
    { code: "Enter", label: "Enter", w: 2.25 },
    ...row("Numpad4 Numpad5 Numpad6", "4 5 6"),
  ],
  [
    { code: "ShiftLeft", label: "Shift", w: 2.25 },
    ...row("KeyZ KeyX KeyC KeyV KeyB KeyN KeyM Comma Period Slash", "Z X C V B N M , . /"),
    { code: "ShiftRight", label: "Shift", w: 2.75 },
    ...row("ArrowUp Numpad1 Numpad2 Numpad3", "↑ 1 2 3"),
  ],
  [
    { code: "ControlLeft", label: "Ctrl", w: 1.25 },
    { code: "MetaLeft", label: "Meta", w: 1.25 },
    { code: "AltLeft", label: "Alt", w: 1.25 },
    { code: "Space", label: "Space", w: 6.25 },
    { code: "AltRight", label: "AltGr", w: 1.25 },
    { code: "MetaRight", label: "Meta", w: 1.25 },
    { code: "ControlRight", label: "Ctrl", w: 1.25 },
    ...row("ArrowLeft ArrowDown ArrowRight Numpad0 NumpadDecimal", "← ↓ → 0 ."),
  ],
];

/** The click effects the recorder offers, by their numbers in the effect switch. */
export const CLICK_EFFECTS: { number: number; type: string; label: string }[] = [
  { number: 0, type: "none", label: "无" },
  { number: 1, type: "particles", label: "粒子爆炸" },
  { number: 2, type: "ripple", label: "扩散光圈" },
  { number: 3, type: "heart", label: "爱心" },
  { number: 6, type: "firework2", label: "烟花1" },
  { number: 7, type: "firework3", label: "烟花2" },
];

export function effectNumberOf(type: string): number {
  return CLICK_EFFECTS.find((e) => e.type === type)?.number ?? 0;
}
