// Global shortcuts: the stored list, how a key is written, and the one-key-one-action rule.
import { readJson, StorageKey, writeJson } from "../store/local";

export const SHORTCUT_ACTIONS = [
  "start_stop_recording",
  "stop_recording",
  "pause_resume_recording",
  "toggle_mouse_effects",
  "toggle_pen",
  "toggle_toolbar",
  "take_screenshot",
  "toggle_microphone",
  "toggle_desktop_icons",
  "toggle_taskbar",
] as const;

export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];

export const SHORTCUT_LABELS: Record<ShortcutAction, string> = {
  start_stop_recording: "开始/停止录制",
  stop_recording: "停止录制",
  pause_resume_recording: "暂停/继续录制",
  toggle_mouse_effects: "鼠标特效开关",
  toggle_pen: "画笔开关",
  toggle_toolbar: "显示/隐藏工具栏",
  take_screenshot: "截图",
  toggle_microphone: "麦克风开关",
  toggle_desktop_icons: "显示/隐藏桌面图标",
  toggle_taskbar: "显示/隐藏任务栏",
};

export interface ShortcutEntry {
  action: ShortcutAction;
  key: string;
  defaultKey: string;
  enabled: boolean;
}

const DEFAULT_KEYS: Partial<Record<ShortcutAction, string>> = { toggle_toolbar: "CommandOrControl+H" };

export function defaultShortcuts(): ShortcutEntry[] {
  return SHORTCUT_ACTIONS.map((action) => {
    const key = DEFAULT_KEYS[action] ?? "";
    return { action, key, defaultKey: key, enabled: key !== "" };
  });
}

/** The stored list, completed with every known action in the fixed order. */
export function loadShortcuts(): ShortcutEntry[] {
  const stored = readJson<unknown>(StorageKey.shortcutConfig);
  const byAction = new Map<string, Partial<ShortcutEntry>>();
  if (Array.isArray(stored)) {
    for (const e of stored) {
      if (e && typeof e === "object" && typeof (e as ShortcutEntry).action === "string") {
        byAction.set((e as ShortcutEntry).action, e as ShortcutEntry);
      }
    }
  }
  return defaultShortcuts().map((d) => {
    const s = byAction.get(d.action);
    if (!s) return d;
    return {
      action: d.action,
      key: typeof s.key === "string" ? s.key : d.key,
      defaultKey: d.defaultKey,
      enabled: typeof s.enabled === "boolean" ? s.enabled : d.enabled,
    };
  });
}

export function saveShortcuts(list: ShortcutEntry[]): void {
  writeJson(StorageKey.shortcutConfig, list);
}

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = new Set(["Control", "Meta", "Alt", "Shift", "AltGraph", "OS"]);

/**
 * The written form of a key press: "CommandOrControl", "Alt", "Shift" in that order, then the
 * key; letters upper case, the space bar "Space". Null for a press of modifiers alone.
 */
export function formatKeyPress(e: KeyPress): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  let key: string;
  if (e.key === " " || e.code === "Space") key = "Space";
  else if (e.code && /^Key[A-Z]$/.test(e.code)) key = e.code.slice(3);
  else if (e.code && /^Digit[0-9]$/.test(e.code)) key = e.code.slice(5);
  else if (e.key.length === 1) key = e.key.toUpperCase();
  else key = e.key;
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push("CommandOrControl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}

/** What a shortcut editor does with a key press while one of its keys is being chosen. */
export interface KeyCapture<L> {
  setEditing(action: null): void;
  setMessage(message: string | null): void;
  store(list: L): void;
}

/**
 * One key press while a key is being chosen: Escape stops choosing, a press of modifiers alone
 * waits for the key, any other is offered to `assign`; a refusal is shown, an accepted list stored.
 */
export function captureKeyPress<L>(
  e: KeyPress,
  assign: (key: string) => { ok: true; list: L } | { ok: false; message: string },
  editor: KeyCapture<L>,
): void {
  if (e.key === "Escape") {
    editor.setEditing(null);
    return;
  }
  const key = formatKeyPress(e);
  if (!key) return;
  const r = assign(key);
  if (!r.ok) {
    editor.setMessage(r.message);
    return;
  }
  editor.setMessage(null);
  editor.setEditing(null);
  editor.store(r.list);
}

export type AssignResult = { ok: true; list: ShortcutEntry[] } | { ok: false; conflictWith: ShortcutAction; message: string };

/** Gives `action` the key; refused (list unchanged) when another action already uses it. */
export function assignShortcut(list: ShortcutEntry[], action: ShortcutAction, key: string): AssignResult {
  if (key !== "") {
    const other = list.find((e) => e.action !== action && e.key === key);
    if (other) {
      return {
        ok: false,
        conflictWith: other.action,
        message: `快捷键 ${key} 已被「${SHORTCUT_LABELS[other.action]}」使用`,
      };
    }
  }
  return {
    ok: true,
    list: list.map((e) => (e.action === action ? { ...e, key, enabled: key !== "" ? e.enabled || e.key === "" : false } : e)),
  };
}

/** The keys to register: enabled entries with a key. */
export function activeShortcuts(list: ShortcutEntry[]): ShortcutEntry[] {
  return list.filter((e) => e.enabled && e.key !== "");
}

/** The window that runs an action. */
export function windowForAction(action: ShortcutAction, recording: boolean): string {
  switch (action) {
    case "stop_recording":
    case "pause_resume_recording":
    case "toggle_pen":
    case "toggle_microphone":
      return "recording-toolbar";
    case "start_stop_recording":
      return recording ? "recording-toolbar" : "screen";
    default:
      return "screen";
  }
}
