// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./fake-host";
import { renderAppFor, unmount } from "./render";

let container: HTMLDivElement;

async function render(path: string, host: FakeHost) {
  container = await renderAppFor(host, path);
}

afterEach(unmount);

const PEN_COMMANDS = ["emit_to_pen_window", "focus_pen_window", "set_pen_window_click_through", "ensure_pen_toolbar_on_top", "hide_or_close_pen_window"];
const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;

describe("pen toolbar", () => {
  it("sends each choice to the surface and lets clicks through only with the click tool", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-toolbar";
    await render("/pen-toolbar", host);
    await act(async () => button("直线").click());
    await act(async () => button("鼠标穿透").click());
    await act(async () => button("撤销").click());
    await act(async () => button("清空").click());
    expect(host.emitted).toEqual([
      { to: "pen-window", event: "pen-window://tool-changed", payload: "line" },
      { to: "pen-window", event: "pen-window://tool-changed", payload: "click" },
      { to: "pen-window", event: "pen-window://undo-last-stroke", payload: null },
      { to: "pen-window", event: "pen-window://clear-canvas", payload: null },
    ]);
    expect(host.callsOf("set_pen_window_click_through").map((c) => c.args)).toEqual([{ enable: false }, { enable: true }]);
    expect(host.callsOf("ensure_pen_toolbar_on_top")).toHaveLength(2);
    // The shortcut shown on a tool chooses it.
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "r" })));
    expect(host.emitted.at(-1)).toEqual({ to: "pen-window", event: "pen-window://tool-changed", payload: "rectangle" });
  });

  it("falls back to the native forwarder when a direct send fails, and closing tells the recording toolbar", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    host.emitTo = (label: string, event: string, payload?: unknown) => {
      if (label === "pen-window") throw new Error("no such window");
      host.emitted.push({ to: label, event, payload });
    };
    await render("/pen-toolbar", host);
    await act(async () => button("撤销").click());
    expect(host.callsOf("emit_to_pen_window").map((c) => c.args)).toEqual([{ event: "pen-window://undo-last-stroke", payload: "null" }]);
    await act(async () => (container.querySelector("[aria-label=关闭画笔]") as HTMLButtonElement).click());
    expect(host.emitted).toContainEqual({ to: "recording-toolbar", event: "pen-toolbar://pen-closed", payload: null });
    expect(host.names()).toContain("hide_or_close_pen_window");
  });
});

describe("pen surface", () => {
  const draw = async (canvas: Element, from: [number, number], to: [number, number]) => {
    const ev = (type: string, [x, y]: [number, number]) => canvas.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y }));
    await act(async () => ev("pointerdown", from));
    await act(async () => ev("pointermove", to));
    await act(async () => ev("pointerup", to));
  };

  it("keeps each stroke, undoes the last, clears all and draws nothing with the click tool", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-window";
    await render("/pen-window", host);
    const canvas = container.querySelector("canvas.pen-surface") as HTMLCanvasElement;
    await draw(canvas, [10, 10], [50, 50]);
    await draw(canvas, [60, 10], [90, 50]);
    expect(canvas.dataset.shapes).toBe("2");
    expect(host.callsOf("ensure_pen_toolbar_on_top")).toHaveLength(2);
    await act(async () => host.fire("pen-window://undo-last-stroke", null));
    expect(canvas.dataset.shapes).toBe("1");
    await act(async () => host.fire("pen-window://clear-canvas", null));
    expect(canvas.dataset.shapes).toBe("0");
    await act(async () => host.fire("pen-window://tool-changed", "click"));
    await draw(canvas, [10, 10], [50, 50]);
    expect(canvas.dataset.shapes).toBe("0");
    await act(async () => host.fire("pen-window://tool-changed", "nonsense"));
    await draw(canvas, [10, 10], [50, 50]);
    expect(canvas.dataset.shapes).toBe("0");
  });
});

// A 2D context that keeps what was drawn since the surface last cleared it, with the state each
// call was made in.
function recordingCanvas() {
  let drawn: { fn: string; args: unknown[]; font: unknown; fill: unknown; dash: unknown }[] = [];
  const state: Record<string | symbol, unknown> = { dash: [] };
  const ctx = new Proxy(
    {},
    {
      get: (_t, k) => {
        if (k in state) return state[k];
        return (...args: unknown[]) => {
          if (k === "clearRect") drawn = [];
          if (k === "setLineDash") state.dash = args[0];
          if (k === "fillText" || k === "stroke") drawn.push({ fn: k, args, font: state.font, fill: state.fillStyle, dash: state.dash });
        };
      },
      set: (_t, k, v) => {
        state[k] = v;
        return true;
      },
    },
  );
  const spy = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ctx as never);
  return { drawn: () => drawn, restore: () => spy.mockRestore() };
}

describe("pen toolbar's stroke and text settings", () => {
  const select = (label: string) => container.querySelector(`select[aria-label=${label}]`) as HTMLSelectElement | null;
  const pick = async (label: string, value: string) => {
    const s = select(label) as HTMLSelectElement;
    await act(async () => {
      s.value = value;
      s.dispatchEvent(new Event("change", { bubbles: true }));
    });
  };

  it.each([
    { tool: "画笔", label: "线型", value: "dashed", event: "pen-window://stroke-style-changed", payload: "dashed" },
    { tool: "画笔", label: "线型", value: "dotted", event: "pen-window://stroke-style-changed", payload: "dotted" },
    { tool: "文字", label: "字体", value: "serif", event: "pen-window://text-font-changed", payload: "serif" },
    { tool: "文字", label: "字号", value: "48", event: "pen-window://text-font-size-changed", payload: 48 },
  ])("$label $value sends $event", async ({ tool, label, value, event, payload }) => {
    const host = new FakeHost(PEN_COMMANDS);
    await render("/pen-toolbar", host);
    await act(async () => button(tool).click());
    await pick(label, value);
    expect(host.emitted.at(-1)).toEqual({ to: "pen-window", event, payload });
  });

  it("shows the text's font controls only with the text tool, and brings the surface forward for drawing tools", async () => {
    const host = new FakeHost(PEN_COMMANDS);
    await render("/pen-toolbar", host);
    const shown = () => ["粗细", "线型", "字体", "字号"].filter((l) => select(l) !== null);
    expect(shown()).toEqual(["粗细", "线型"]);
    await act(async () => button("文字").click());
    expect(shown()).toEqual(["字体", "字号"]);
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "t" })));
    expect(host.emitted.at(-1)).toEqual({ to: "pen-window", event: "pen-window://tool-changed", payload: "text" });
    await act(async () => button("鼠标穿透").click());
    await act(async () => button("椭圆").click());
    expect(shown()).toEqual(["粗细", "线型"]);
    // focus_pen_window after 文字, the key T and 椭圆; never with clicks going through.
    expect(host.callsOf("focus_pen_window")).toHaveLength(3);
    const order = host.names().filter((n) => n === "focus_pen_window" || n === "set_pen_window_click_through");
    expect(order.slice(-2)).toEqual(["set_pen_window_click_through", "focus_pen_window"]);
  });
});

describe("pen surface's text and stroke styles", () => {
  let canvas: ReturnType<typeof recordingCanvas>;
  afterEach(() => canvas.restore());

  const surface = async () => {
    canvas = recordingCanvas();
    const host = new FakeHost(PEN_COMMANDS);
    host.label = "pen-window";
    await render("/pen-window", host);
    return host;
  };
  const el = () => container.querySelector("canvas.pen-surface") as HTMLCanvasElement;
  const input = () => container.querySelector("textarea.pen-text-input") as HTMLTextAreaElement | null;
  const pointer = async (type: string, x: number, y: number) =>
    act(async () => el().dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y })));
  const clickAt = (x: number, y: number) => pointer("pointerdown", x, y);
  const type = async (text: string) => {
    const t = input() as HTMLTextAreaElement;
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
    await act(async () => {
      setValue?.call(t, t.value + text);
      t.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const key = async (k: string, shiftKey = false) =>
    act(async () => (input() as HTMLTextAreaElement).dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true })));
  const texts = () => canvas.drawn().filter((d) => d.fn === "fillText").map((d) => d.args[0]);

  it.each([
    { name: "Enter finishes it", steps: ["type:你好", "key:Enter"], texts: ["你好"] },
    { name: "Shift+Enter starts a second line", steps: ["type:a", "shift:Enter", "type:\nb", "key:Enter"], texts: ["a", "b"] },
    { name: "Esc drops it", steps: ["type:gone", "key:Escape"], texts: [] },
    { name: "only spaces make no text", steps: ["type:   ", "key:Enter"], texts: [] },
    { name: "a click elsewhere finishes it and opens the next", steps: ["type:one", "click:300,300", "type:two", "key:Enter"], texts: ["one", "two"] },
    { name: "another tool finishes it", steps: ["type:kept", "tool:pen"], texts: ["kept"] },
    { name: "undo drops the text being typed", steps: ["type:x", "undo"], texts: [] },
  ])("typed text: $name", async ({ steps, texts: expected }) => {
    const host = await surface();
    await act(async () => host.fire("pen-window://tool-changed", "text"));
    await clickAt(100, 120);
    expect(input()?.style.left).toBe("100px");
    for (const step of steps) {
      const [what, arg = ""] = step.split(/:(.*)/s);
      if (what === "type") await type(arg);
      else if (what === "key") await key(arg);
      else if (what === "shift") await key(arg, true);
      else if (what === "click") await clickAt(...(arg.split(",").map(Number) as [number, number]));
      else if (what === "tool") await act(async () => host.fire("pen-window://tool-changed", arg));
      else if (what === "undo") await act(async () => host.fire("pen-window://undo-last-stroke", null));
    }
    expect(texts()).toEqual(expected);
    expect(input()).toBeNull();
    // The keyboard was taken for typing and given back when no text is open.
    const focusable = host.callsOf("plugin:window|set_focusable").map((c) => c.args.focusable);
    expect(focusable[0]).toBe(true);
    expect(focusable.at(-1)).toBe(false);
  });

  it("draws text in the colour and font chosen, and undo and clear take it away", async () => {
    const host = await surface();
    for (const [event, payload] of [
      ["pen-window://tool-changed", "text"],
      ["pen-window://color-changed", "#34c759"],
      ["pen-window://text-font-changed", "serif"],
      ["pen-window://text-font-size-changed", 48],
      ["pen-window://text-font-changed", "Comic; evil"],
      ["pen-window://text-size-changed", 5000],
    ] as const) {
      await act(async () => host.fire(event, payload));
    }
    await clickAt(10, 20);
    await type("大");
    await key("Enter");
    const [drawn] = canvas.drawn().filter((d) => d.fn === "fillText");
    // The unknown family is ignored; the size is kept at its largest.
    expect(drawn).toMatchObject({ args: ["大", 10, 20 + (200 * 1.25 - 200) / 2], font: "200px serif", fill: "#34c759" });
    // The bar goes back above the surface once the keyboard is taken and once the text is drawn.
    expect(host.callsOf("ensure_pen_toolbar_on_top")).toHaveLength(2);
    await act(async () => host.fire("pen-window://undo-last-stroke", null));
    expect(texts()).toEqual([]);
    await clickAt(10, 20);
    await type("再");
    await key("Enter");
    await act(async () => host.fire("pen-window://clear-canvas", null));
    expect(texts()).toEqual([]);
    expect(el().dataset.shapes).toBe("0");
  });

  it.each([
    { style: "solid", dash: [] },
    { style: "dashed", dash: [12, 8] },
    { style: "dotted", dash: [0, 8] },
    { style: "wavy", dash: [] },
  ])("a $style stroke is drawn with dashes $dash", async ({ style, dash }) => {
    const host = await surface();
    await act(async () => host.fire("pen-window://stroke-style-changed", style));
    await pointer("pointerdown", 10, 10);
    await pointer("pointermove", 80, 10);
    await pointer("pointerup", 80, 10);
    expect(canvas.drawn().map((d) => d.dash)).toEqual([dash]);
    // An arrow's head is whole whatever the shaft's style.
    await act(async () => host.fire("pen-window://tool-changed", "arrow"));
    await pointer("pointerdown", 10, 50);
    await pointer("pointermove", 80, 50);
    await pointer("pointerup", 80, 50);
    expect(canvas.drawn().map((d) => d.dash)).toEqual([dash, dash, []]);
  });
});
