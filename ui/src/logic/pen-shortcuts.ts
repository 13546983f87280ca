// The pen's own keyboard shortcuts (used inside the drawing windows only), kept under
// "pen-shortcut-config" as a list of { action, key } with keys written like the global ones
// ("CommandOrControl+Z", "Delete", "P").
import { readJson, StorageKey, writeJson } from "../store/local";
import { formatKeyPress, type KeyPress } from "./shortcuts";
import { PEN_TOOLS } from "./pen";

/** A drawing tool's name, or one of the bar's commands. */
export type PenAction = string;

export interface PenShortcut {
  action: PenAction;
  key: string;
}

const COMMANDS: { action: PenAction; label: string; key: string }[] = [
  { action: "undo", label: "撤销", key: "CommandOrControl+Z" },
  { action: "clear", label: "清空", key: "Delete" },
  { action: "close", label: "关闭画笔", key: "Escape" },
];

/** Every action in the order the list shows them, with its label and default key. */
export function penActions(): { action: PenAction; label: string; key: string }[] {
  return [...PEN_TOOLS.map((t) => ({ action: t.tool as PenAction, label: t.label, key: t.key })), ...COMMANDS];
}

export function penActionLabel(action: PenAction): string {
  return penActions().find((a) => a.action === action)?.label ?? action;
}

export function defaultPenShortcuts(): PenShortcut[] {
  return penActions().map(({ action, key }) => ({ action, key }));
}

/**
 * The stored list, one entry per known action in the fixed order. What is stored and sound is
 * kept; an action whose stored key is missing, empty or already taken by an earlier stored entry
 * gets its default key, unless a stored entry holds that one (then it has none). Anything else
 * (not JSON, not a list, unknown actions) is passed over.
 */
export function loadPenShortcuts(): PenShortcut[] {
  const stored = readJson<unknown>(StorageKey.penShortcutConfig);
  const actions = penActions();
  const chosen = new Map<PenAction, string>();
  const taken = new Set<string>();
  if (Array.isArray(stored)) {
    for (const e of stored) {
      if (!e || typeof e !== "object") continue;
      const { action, key } = e as Partial<PenShortcut>;
      if (typeof action !== "string" || typeof key !== "string" || !isWrittenKey(key)) continue;
      if (!actions.some((a) => a.action === action) || chosen.has(action) || taken.has(key)) continue;
      chosen.set(action, key);
      taken.add(key);
    }
  }
  return actions.map(({ action, key }) => {
    const mine = chosen.get(action);
    if (mine !== undefined) return { action, key: mine };
    if (taken.has(key)) return { action, key: "" };
    taken.add(key);
    return { action, key };
  });
}

/** A key in its written form: the modifiers in their order, then one key that is not a modifier. */
export function isWrittenKey(key: string): boolean {
  const m = /^(CommandOrControl\+)?(Alt\+)?(Shift\+)?([^+\s]|[A-Z][A-Za-z0-9]+)$/.exec(key);
  return m !== null && !["CommandOrControl", "Alt", "Shift", "Control", "Meta"].includes(m[4]);
}

export function savePenShortcuts(list: PenShortcut[]): void {
  writeJson(StorageKey.penShortcutConfig, list);
}

export type PenAssignResult = { ok: true; list: PenShortcut[] } | { ok: false; message: string };

/** Gives `action` the key; refused (list unchanged) for an empty key or one another action holds. */
export function assignPenShortcut(list: PenShortcut[], action: PenAction, key: string): PenAssignResult {
  if (!list.some((e) => e.action === action)) return { ok: false, message: `未知的画笔操作: ${action}` };
  if (key.trim() === "") return { ok: false, message: "快捷键不能为空" };
  if (!isWrittenKey(key)) return { ok: false, message: `无效的快捷键: ${key}` };
  const other = list.find((e) => e.action !== action && e.key === key);
  if (other) {
    return { ok: false, message: `快捷键 ${displayKey(key)} 已被「${penActionLabel(other.action)}」使用` };
  }
  return { ok: true, list: list.map((e) => (e.action === action ? { ...e, key } : e)) };
}

/** The action a key press stands for, if any. */
export function penActionForKey(list: PenShortcut[], e: KeyPress): PenAction | null {
  const key = formatKeyPress(e);
  if (!key) return null;
  return list.find((s) => s.key === key)?.action ?? null;
}

export function penKeyOf(list: PenShortcut[], action: PenAction): string {
  return list.find((s) => s.action === action)?.key ?? "";
}

/** How a key is shown to the user ("Ctrl+Z"); "未设置" for none. */
export function displayKey(key: string): string {
  if (!key) return "未设置";
  return key.replace(/^CommandOrControl(?=\+|$)/, "Ctrl");
}

/** Key presses typed into a text field are the field's, not shortcuts. */
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || el.isContentEditable === true;
}
