// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../src/App";
import { setBridge } from "../src/ipc/bridge";
import { FakeHost, fakeBridge } from "./fake-host";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLDivElement;

async function render(path: string, host: FakeHost) {
  setBridge(fakeBridge(host));
  container = document.createElement("div");
  document.body.appendChild(container);
  const r = createRoot(container);
  root = r;
  await act(async () => {
    r.render(
      <MemoryRouter initialEntries={[path]}>
        <App />
      </MemoryRouter>,
    );
  });
}

afterEach(() => {
  if (!root) return;
  act(() => root?.unmount());
  root = null;
  container.remove();
});

const PEN_COMMANDS = ["emit_to_pen_window", "set_pen_window_click_through", "ensure_pen_toolbar_on_top", "hide_or_close_pen_window"];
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
