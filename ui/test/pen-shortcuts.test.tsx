// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  assignPenShortcut,
  defaultPenShortcuts,
  loadPenShortcuts,
  penActionForKey,
  penKeyOf,
  type PenShortcut,
} from "../src/logic/pen-shortcuts";
import { storage, useMemoryStorage } from "../src/store/local";
import { FakeHost } from "./fake-host";
import { renderAppFor, unmount } from "./render";

const KEY = "pen-shortcut-config";
const stored = () => JSON.parse(storage().getItem(KEY) ?? "null") as PenShortcut[] | null;
const keys = (list: PenShortcut[]) => Object.fromEntries(list.map((s) => [s.action, s.key]));
const DEFAULTS = {
  pen: "P",
  highlighter: "H",
  line: "L",
  arrow: "A",
  rectangle: "R",
  ellipse: "E",
  text: "T",
  click: "M",
  undo: "CommandOrControl+Z",
  clear: "Delete",
  close: "Escape",
};

beforeEach(() => {
  useMemoryStorage();
});

describe("the stored pen shortcuts", () => {
  it("are the bar's keys when nothing is stored", () => {
    expect(keys(loadPenShortcuts())).toEqual(DEFAULTS);
    expect(keys(defaultPenShortcuts())).toEqual(DEFAULTS);
  });

  it.each<[string, string, Partial<typeof DEFAULTS>]>([
    ["not JSON", "{oops", {}],
    ["not a list", JSON.stringify({ pen: "Q" }), {}],
    ["a list of junk", JSON.stringify([1, null, "P", { action: 5, key: "Q" }]), {}],
    ["an own key", JSON.stringify([{ action: "pen", key: "Q" }]), { pen: "Q" }],
    ["an unknown action", JSON.stringify([{ action: "lasso", key: "Q" }]), {}],
    ["an empty key", JSON.stringify([{ action: "pen", key: "" }]), {}],
    ["a key in no written form", JSON.stringify([{ action: "pen", key: "Ctrl-Q" }, { action: "line", key: "Shift" }]), {}],
    ["one key twice: the first keeps it", JSON.stringify([{ action: "pen", key: "Q" }, { action: "line", key: "Q" }]), { pen: "Q" }],
    ["another action's default: that one has none", JSON.stringify([{ action: "pen", key: "H" }]), { pen: "H", highlighter: "" }],
    ["a swap", JSON.stringify([{ action: "pen", key: "H" }, { action: "highlighter", key: "P" }]), { pen: "H", highlighter: "P" }],
  ])("%s is read with every action present and no key twice", (_name, text, changed) => {
    storage().setItem(KEY, text);
    const list = loadPenShortcuts();
    expect(keys(list)).toEqual({ ...DEFAULTS, ...changed });
    // Reading never rewrites what is stored.
    expect(storage().getItem(KEY)).toBe(text);
  });

  it.each<[string, string, string, string | null]>([
    ["a free key", "pen", "Q", null],
    ["its own key again", "pen", "P", null],
    ["a modified key", "clear", "CommandOrControl+Shift+X", null],
    ["a key another action holds", "pen", "H", "快捷键 H 已被「荧光笔」使用"],
    ["a held modified key", "clear", "CommandOrControl+Z", "快捷键 Ctrl+Z 已被「撤销」使用"],
    ["an empty key", "pen", "", "快捷键不能为空"],
    ["a modifier alone", "pen", "Alt", "无效的快捷键: Alt"],
    ["an unknown action", "lasso", "Q", "未知的画笔操作: lasso"],
  ])("giving %s", (_name, action, key, error) => {
    const list = defaultPenShortcuts();
    const r = assignPenShortcut(list, action, key);
    if (error === null) {
      expect(r.ok).toBe(true);
      if (r.ok) expect(penKeyOf(r.list, action)).toBe(key);
    } else {
      expect(r).toEqual({ ok: false, message: error });
    }
    expect(list).toEqual(defaultPenShortcuts());
  });

  it.each<[string, Partial<KeyboardEventInit>, string | null]>([
    ["a letter", { key: "r", code: "KeyR" }, "rectangle"],
    ["Ctrl+Z", { key: "z", code: "KeyZ", ctrlKey: true }, "undo"],
    ["Delete", { key: "Delete", code: "Delete" }, "clear"],
    ["Escape", { key: "Escape", code: "Escape" }, "close"],
    ["a letter with Shift", { key: "R", code: "KeyR", shiftKey: true }, null],
    ["a letter with Ctrl", { key: "r", code: "KeyR", ctrlKey: true }, null],
    ["Ctrl alone", { key: "Control", code: "ControlLeft", ctrlKey: true }, null],
  ])("%s stands for its action", (_name, init, action) => {
    const e = new KeyboardEvent("keydown", init);
    expect(penActionForKey(defaultPenShortcuts(), e)).toBe(action);
  });
});

let container: HTMLDivElement;

async function render(path: string, host: FakeHost) {
  container = await renderAppFor(host, path);
}

afterEach(unmount);

const PEN_COMMANDS = ["emit_to_pen_window", "set_pen_window_click_through", "ensure_pen_toolbar_on_top", "hide_or_close_pen_window"];
const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const labelled = (label: string) => container.querySelector(`[aria-label="${label}"]`) as HTMLElement;
const press = (init: KeyboardEventInit) => act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init })));

describe("the shortcut list on the drawing surface", () => {
  const keyboard = (host: FakeHost) => host.calls.filter((c) => c.cmd.startsWith("plugin:window|set_focus")).map((c) => [c.cmd, c.args]);
  async function openList() {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-window";
    await render("/pen-window", host);
    expect(container.querySelector("[role=dialog]")).toBeNull();
    await act(async () => host.fire("pen-toolbar://open-shortcut-modal", null));
    expect(container.querySelector("[role=dialog]")).not.toBeNull();
    // The list takes the keyboard: the surface is a window that does not take it by itself.
    expect(keyboard(host)).toEqual([["plugin:window|set_focusable", { focusable: true }], ["plugin:window|set_focus", {}]]);
    expect(host.names().at(-1)).toBe("ensure_pen_toolbar_on_top");
    return host;
  }

  it("stores a new key, tells the bar, and refuses a key that is taken with the list unchanged", async () => {
    const host = await openList();
    await act(async () => labelled("画笔快捷键").click());
    expect(labelled("画笔快捷键").textContent).toBe("请按下快捷键…");
    await press({ key: "Control", code: "ControlLeft", ctrlKey: true }); // waits for the key itself
    await press({ key: "q", code: "KeyQ", ctrlKey: true });
    expect(labelled("画笔快捷键").textContent).toBe("Ctrl+Q");
    expect(keys(stored()!)).toEqual({ ...DEFAULTS, pen: "CommandOrControl+Q" });
    expect(host.emitted).toEqual([{ to: "pen-toolbar", event: "pen-window://shortcuts-updated", payload: null }]);

    await act(async () => labelled("直线快捷键").click());
    await press({ key: "r", code: "KeyR" });
    expect(container.querySelector("[role=alert]")?.textContent).toBe("快捷键 R 已被「矩形」使用");
    expect(labelled("直线快捷键").textContent).toBe("请按下快捷键…");
    // Escape gives up; the old key stays.
    await press({ key: "Escape", code: "Escape" });
    expect(labelled("直线快捷键").textContent).toBe("L");
    expect(keys(stored()!)).toEqual({ ...DEFAULTS, pen: "CommandOrControl+Q" });
    expect(host.emitted).toHaveLength(1);

    await act(async () => button("恢复默认").click());
    expect(keys(stored()!)).toEqual(DEFAULTS);
    expect(labelled("画笔快捷键").textContent).toBe("P");
    await act(async () => button("关闭").click());
    expect(container.querySelector("[role=dialog]")).toBeNull();
    // And gives the keyboard up again.
    expect(keyboard(host).at(-1)).toEqual(["plugin:window|set_focusable", { focusable: false }]);
    expect(host.emitted.map((e) => [e.to, e.event])).toEqual([
      ["pen-toolbar", "pen-window://shortcuts-updated"],
      ["pen-toolbar", "pen-window://shortcuts-updated"],
      ["pen-toolbar", "pen-window://shortcut-modal-closed"],
    ]);
  });

  it("shows a malformed stored list as the defaults and only replaces it when a key is changed", async () => {
    storage().setItem(KEY, "[{broken");
    await openList();
    expect(labelled("撤销快捷键").textContent).toBe("Ctrl+Z");
    expect(storage().getItem(KEY)).toBe("[{broken");
    await act(async () => labelled("清空快捷键").click());
    await press({ key: "Backspace", code: "Backspace" });
    expect(keys(stored()!)).toEqual({ ...DEFAULTS, clear: "Backspace" });
  });

  it("sends its shortcuts to the bar, none while the list is open, and a right click hands the mouse back", async () => {
    storage().setItem(KEY, JSON.stringify([{ action: "line", key: "K" }]));
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-window";
    await render("/pen-window", host);
    await press({ key: "k", code: "KeyK" });
    await press({ key: "l", code: "KeyL" }); // the old key does nothing
    await press({ key: "z", code: "KeyZ", ctrlKey: true });
    await act(async () => void container.querySelector("canvas")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(host.emitted).toEqual([
      { to: "pen-toolbar", event: "pen-window://do-shortcut", payload: "line" },
      { to: "pen-toolbar", event: "pen-window://do-shortcut", payload: "undo" },
      { to: "pen-toolbar", event: "pen-window://switch-to-click", payload: null },
    ]);
    await act(async () => host.fire("pen-toolbar://open-shortcut-modal", null));
    await press({ key: "k", code: "KeyK" });
    await press({ key: "Escape", code: "Escape" }); // closes the list, not the pen
    expect(host.emitted.slice(3)).toEqual([{ to: "pen-toolbar", event: "pen-window://shortcut-modal-closed", payload: null }]);
    // Once the click-through tool is chosen the surface has nothing to hand back.
    await act(async () => host.fire("pen-window://tool-changed", "click"));
    await act(async () => void container.querySelector("canvas")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
    expect(host.emitted).toHaveLength(4);
  });
});

describe("the surface's shortcuts and a text being typed", () => {
  it("sends no shortcut for keys typed into the text, and sends them again once it is finished", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-window";
    await render("/pen-window", host);
    await act(async () => host.fire("pen-window://tool-changed", "text"));
    const canvas = container.querySelector("canvas.pen-surface") as HTMLCanvasElement;
    await act(async () => void canvas.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0, clientX: 50, clientY: 50 })));
    const field = labelled("输入文字") as HTMLTextAreaElement;
    expect(field).not.toBeNull();
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, key: "r", code: "KeyR" })));
    // Keys on the surface itself while the text is still open are the text's too.
    await press({ key: "Delete", code: "Delete" });
    expect(host.emitted.filter((e) => e.event === "pen-window://do-shortcut")).toEqual([]);
    await act(async () => host.fire("pen-window://tool-changed", "pen"));
    await press({ key: "r", code: "KeyR" });
    expect(host.emitted.filter((e) => e.event === "pen-window://do-shortcut")).toEqual([{ to: "pen-toolbar", event: "pen-window://do-shortcut", payload: "rectangle" }]);
  });
});

describe("the pen bar and the edited shortcuts", () => {
  async function bar() {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-toolbar";
    await render("/pen-toolbar", host);
    return host;
  }
  const lastTool = (host: FakeHost) => host.emitted.filter((e) => e.event === "pen-window://tool-changed").at(-1)?.payload;

  it("shows the stored keys, obeys them, and follows a change announced by the surface", async () => {
    storage().setItem(KEY, JSON.stringify([{ action: "rectangle", key: "Alt+R" }, { action: "undo", key: "U" }]));
    const host = await bar();
    expect(button("矩形").title).toBe("矩形 (Alt+R)");
    expect(button("撤销").title).toBe("撤销 (U)");
    expect(labelled("关闭画笔").title).toBe("关闭 (Escape)");
    await press({ key: "r", code: "KeyR" }); // the old key
    expect(lastTool(host)).toBeUndefined();
    await press({ key: "r", code: "KeyR", altKey: true });
    expect(lastTool(host)).toBe("rectangle");
    await press({ key: "z", code: "KeyZ", ctrlKey: true }); // undo's old key
    await press({ key: "u", code: "KeyU" });
    expect(host.emitted.filter((e) => e.event === "pen-window://undo-last-stroke")).toHaveLength(1);

    storage().setItem(KEY, JSON.stringify([{ action: "rectangle", key: "X" }]));
    await act(async () => host.fire("pen-window://shortcuts-updated", null));
    expect(button("矩形").title).toBe("矩形 (X)");
    expect(button("撤销").title).toBe("撤销 (Ctrl+Z)");
    await press({ key: "e", code: "KeyE" });
    expect(lastTool(host)).toBe("ellipse");
  });

  it.each<[string, string, string, unknown]>([
    ["a tool", "arrow", "pen-window://tool-changed", "arrow"],
    ["undo", "undo", "pen-window://undo-last-stroke", null],
    ["clear", "clear", "pen-window://clear-canvas", null],
  ])("runs %s pressed on the surface", async (_name, action, event, payload) => {
    const host = await bar();
    await act(async () => host.fire("pen-window://do-shortcut", action));
    expect(host.emitted).toContainEqual({ to: "pen-window", event, payload });
  });

  it("closes the pen on the surface's close shortcut and ignores an unknown action", async () => {
    const host = await bar();
    await act(async () => host.fire("pen-window://do-shortcut", "lasso"));
    await act(async () => host.fire("pen-window://do-shortcut", 42 as unknown as string));
    expect(host.emitted).toEqual([]);
    await act(async () => host.fire("pen-window://do-shortcut", "close"));
    expect(host.emitted).toContainEqual({ to: "recording-toolbar", event: "pen-toolbar://pen-closed", payload: null });
    expect(host.names()).toContain("hide_or_close_pen_window");
  });

  it("opens the list with the surface taking clicks, and lets them through again after it closes with the click tool", async () => {
    const host = await bar();
    const through = () => host.callsOf("set_pen_window_click_through").map((c) => c.args.enable);
    await act(async () => button("鼠标穿透").click());
    expect(through()).toEqual([true]);
    await act(async () => labelled("快捷键设置").click());
    expect(through()).toEqual([true, false]);
    expect(host.emitted.at(-1)).toEqual({ to: "pen-window", event: "pen-toolbar://open-shortcut-modal", payload: null });
    // A tool chosen while the list is open does not take the clicks away from it.
    await act(async () => button("直线").click());
    await act(async () => button("鼠标穿透").click());
    expect(through()).toEqual([true, false]);
    await act(async () => host.fire("pen-window://shortcut-modal-closed", null));
    expect(through()).toEqual([true, false, true]);
    // The bar takes the keyboard back and stays above the surface.
    expect(host.names().slice(-3)).toEqual(["plugin:window|set_focusable", "plugin:window|set_focus", "ensure_pen_toolbar_on_top"]);
  });

  it("chooses the click-through tool when the surface hands the mouse back", async () => {
    const host = await bar();
    await act(async () => host.fire("pen-window://switch-to-click", null));
    expect(lastTool(host)).toBe("click");
    expect(button("鼠标穿透").getAttribute("aria-pressed")).toBe("true");
    expect(host.callsOf("set_pen_window_click_through").map((c) => c.args)).toEqual([{ enable: true }]);
  });

  it("sends the list's opening through the native forwarder when a direct send fails", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-toolbar";
    host.emitTo = (label: string, event: string, payload?: unknown) => {
      if (label === "pen-window") throw new Error("no such window");
      host.emitted.push({ to: label, event, payload });
    };
    await render("/pen-toolbar", host);
    await act(async () => labelled("快捷键设置").click());
    expect(host.callsOf("emit_to_pen_window").map((c) => c.args)).toEqual([{ event: "pen-toolbar://open-shortcut-modal", payload: "null" }]);
  });
});

describe("the pen bar and another window's storage", () => {
  it("reads the list again when the stored list reaches it after the surface's news", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-toolbar";
    await render("/pen-toolbar", host);
    await act(async () => host.fire("pen-window://shortcuts-updated", null));
    expect(button("画笔").title).toBe("画笔 (P)");
    storage().setItem(KEY, JSON.stringify([{ action: "pen", key: "Q" }]));
    await act(async () => void window.dispatchEvent(new StorageEvent("storage", { key: KEY })));
    expect(button("画笔").title).toBe("画笔 (Q)");
    await act(async () => void window.dispatchEvent(new StorageEvent("storage", { key: "outputDir" })));
    expect(button("画笔").title).toBe("画笔 (Q)");
  });
});
