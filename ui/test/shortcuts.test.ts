import { beforeEach, describe, expect, it } from "vitest";
import { activeShortcuts, assignShortcut, defaultShortcuts, formatKeyPress, loadShortcuts, saveShortcuts } from "../src/logic/shortcuts";
import { storage, useMemoryStorage } from "../src/store/local";

const press = (key: string, code: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }> = {}) => ({
  key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe("shortcut keys", () => {
  beforeEach(() => useMemoryStorage());

  it("has only the toolbar default key", () => {
    const list = defaultShortcuts();
    expect(list).toHaveLength(10);
    expect(list.filter((e) => e.key)).toEqual([{ action: "toggle_toolbar", key: "CommandOrControl+H", defaultKey: "CommandOrControl+H", enabled: true }]);
  });

  it.each([
    [press("h", "KeyH", { ctrlKey: true }), "CommandOrControl+H"],
    [press("R", "KeyR", { ctrlKey: true, altKey: true, shiftKey: true }), "CommandOrControl+Alt+Shift+R"],
    [press(" ", "Space", { altKey: true }), "Alt+Space"],
    [press("F9", "F9", { shiftKey: true }), "Shift+F9"],
    [press("!", "Digit1", { ctrlKey: true, shiftKey: true }), "CommandOrControl+Shift+1"],
    [press("Control", "ControlLeft", { ctrlKey: true }), null],
  ])("writes %j as %s", (e, text) => {
    expect(formatKeyPress(e)).toBe(text);
  });

  it("refuses a key another action already uses and leaves the list unchanged", () => {
    const list = defaultShortcuts();
    const r = assignShortcut(list, "take_screenshot", "CommandOrControl+H");
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.conflictWith).toBe("toggle_toolbar");
    expect(list).toEqual(defaultShortcuts());
  });

  it("gives a free key to the action and enables it", () => {
    const r = assignShortcut(defaultShortcuts(), "take_screenshot", "Alt+S");
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.list.find((e) => e.action === "take_screenshot")).toMatchObject({ key: "Alt+S", enabled: true });
    expect(activeShortcuts(r.list).map((e) => e.key)).toEqual(["CommandOrControl+H", "Alt+S"]);
    // the same action may take its own key again
    expect(assignShortcut(r.list, "take_screenshot", "Alt+S").ok).toBe(true);
  });

  it("reads a stored list back, completing missing actions", () => {
    saveShortcuts([{ action: "stop_recording", key: "Alt+Q", defaultKey: "", enabled: true }]);
    const list = loadShortcuts();
    expect(list).toHaveLength(10);
    expect(list.find((e) => e.action === "stop_recording")?.key).toBe("Alt+Q");
    expect(list.find((e) => e.action === "toggle_toolbar")?.key).toBe("CommandOrControl+H");
    storage().setItem("shortcut-config", "{broken");
    expect(loadShortcuts()).toEqual(defaultShortcuts());
  });
});
