// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../src/ipc/bridge";
import { areaTarget, moved, resized, spanned, type CaptureScreenInfo } from "../src/logic/capture-area";
import { useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { advance, renderApp, unmount } from "./render";

const INFO: CaptureScreenInfo = {
  screen_id: 7,
  screen_name: "RIGHT",
  position: { x: 1920, y: 0 },
  size: { width: 1920, height: 1080 },
  scale_factor: 1,
};

describe("capture-area geometry", () => {
  it("spans two corners in any order, cut to the page", () => {
    expect(spanned(300, 200, 100, 50, 1000, 800)).toEqual({ x: 100, y: 50, width: 200, height: 150 });
    expect(spanned(-20, 700, 50, 900, 1000, 800)).toEqual({ x: 0, y: 700, width: 50, height: 100 });
  });

  it("moves inside the page and resizes from the dragged corner", () => {
    const r = { x: 100, y: 100, width: 200, height: 100 };
    expect(moved(r, 900, -500, 1000, 800)).toEqual({ x: 800, y: 0, width: 200, height: 100 });
    expect(resized(r, "nw", 50, 60, 1000, 800)).toEqual({ x: 50, y: 60, width: 250, height: 140 });
    expect(resized(r, "se", 400, 300, 1000, 800)).toEqual({ x: 100, y: 100, width: 300, height: 200 });
    // dragged past the opposite corner: the rectangle flips instead of going negative
    expect(resized(r, "se", 50, 50, 1000, 800)).toEqual({ x: 50, y: 50, width: 50, height: 50 });
  });

  it("becomes physical pixels of the screen with even sizes that stay on it", () => {
    // The page is zoomed out to 0.8: 1536 CSS pixels cover the 1920 physical ones.
    const t = areaTarget({ x: 80, y: 40, width: 401, height: 201 }, 1536, 864, INFO);
    expect(t).toEqual({ variant: "area", screen: 7, bounds: { x: 100, y: 50, width: 502, height: 252 } });
    const edge = areaTarget({ x: 1535, y: 0, width: 1, height: 864 }, 1536, 864, INFO);
    expect(edge).toEqual({ variant: "area", screen: 7, bounds: { x: 1918, y: 0, width: 2, height: 1080 } });
    expect(areaTarget({ x: 10, y: 10, width: 0, height: 50 }, 1536, 864, INFO)).toBeNull();
  });
});

describe("capture-area page", () => {
  let container: HTMLDivElement;
  let host: FakeHost;

  beforeEach(() => {
    vi.useFakeTimers();
    useMemoryStorage();
    host = new FakeHost(["get_selected_screen", "close_capture_area_window"]);
    host.label = "capture-area";
    setBridge(fakeBridge(host));
    Object.defineProperty(window, "innerWidth", { value: 1920, configurable: true });
    Object.defineProperty(window, "innerHeight", { value: 1080, configurable: true });
  });
  afterEach(() => {
    unmount();
    vi.useRealTimers();
  });

  async function render() {
    container = await renderApp("/capture-area");
    await advance();
  }

  async function pointer(type: string, x: number, y: number, button = 0, on?: Element) {
    const el = on ?? container.querySelector(".capture-area-page")!;
    await act(async () => {
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button }));
      await vi.advanceTimersByTimeAsync(1);
    });
  }

  async function draw(x1: number, y1: number, x2: number, y2: number) {
    await pointer("pointerdown", x1, y1);
    await pointer("pointermove", x2, y2);
    await pointer("pointerup", x2, y2);
  }

  async function key(k: string) {
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: k }));
      await vi.advanceTimersByTimeAsync(10);
    });
  }

  it("draws a rectangle, shows its size and sends the area of the screen it was told about on Enter", async () => {
    await render();
    expect(host.emitted.map((e) => e.event)).toContain("ravo-window://capture-area/state/pending");
    await act(async () => host.fire("capture-screen-info", INFO));
    await draw(100, 50, 501, 351);
    expect(container.querySelector(".capture-size")?.textContent).toBe("402 × 302");
    await key("Enter");
    const sent = host.emitted.filter((e) => e.event === "ravo-window://capture-area/selected");
    expect(sent).toEqual([{ to: null, event: "ravo-window://capture-area/selected", payload: { variant: "area", screen: 7, bounds: { x: 100, y: 50, width: 402, height: 302 } } }]);
    expect(host.names()).toContain("close_capture_area_window");
    // Confirmed once only.
    await key("Enter");
    expect(host.emitted.filter((e) => e.event === "ravo-window://capture-area/selected")).toHaveLength(1);
  });

  it("moves the rectangle by dragging inside it and confirms with a double click", async () => {
    await render();
    await act(async () => host.fire("capture-screen-info", INFO));
    await draw(100, 100, 300, 200);
    await draw(150, 150, 250, 350);
    await act(async () => {
      container.querySelector(".capture-area-page")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      await vi.advanceTimersByTimeAsync(10);
    });
    const sent = host.emitted.find((e) => e.event === "ravo-window://capture-area/selected");
    expect(sent?.payload).toEqual({ variant: "area", screen: 7, bounds: { x: 200, y: 300, width: 200, height: 100 } });
  });

  it("cancels with Escape without sending an area, and a click alone selects nothing", async () => {
    await render();
    await act(async () => host.fire("capture-screen-info", INFO));
    await draw(10, 10, 10, 10);
    expect(container.querySelector(".capture-rect")).toBeNull();
    await key("Enter");
    expect(host.emitted.some((e) => e.event === "ravo-window://capture-area/selected")).toBe(false);
    await key("Escape");
    expect(host.names()).toContain("close_capture_area_window");
    expect(host.emitted.some((e) => e.event === "ravo-window://capture-area/selected")).toBe(false);
  });

  const selected = () => host.emitted.filter((e) => e.event === "ravo-window://capture-area/selected");
  const button = (label: string) =>
    [...container.querySelectorAll<HTMLButtonElement>(".capture-controls button")].find((b) => b.textContent === label)!;
  async function click(b: HTMLButtonElement) {
    await act(async () => {
      b.click();
      await vi.advanceTimersByTimeAsync(10);
    });
  }

  it("cancels with a right click anywhere, also over a drawn rectangle", async () => {
    await render();
    await act(async () => host.fire("capture-screen-info", INFO));
    await draw(100, 100, 300, 200);
    await pointer("pointerdown", 150, 150, 2);
    expect(host.names()).toContain("close_capture_area_window");
    await key("Enter");
    expect(selected()).toEqual([]);
  });

  it("has buttons that confirm the drawn area and cancel, and pressing them draws nothing", async () => {
    await render();
    await act(async () => host.fire("capture-screen-info", INFO));
    expect(button("确定").disabled).toBe(true);
    expect(button("取消").disabled).toBe(false);
    // A press on the buttons is not the start of a rectangle.
    await pointer("pointerdown", 960, 30, 0, button("取消"));
    await pointer("pointerup", 960, 30, 0, button("取消"));
    expect(container.querySelector(".capture-rect")).toBeNull();
    await draw(100, 50, 501, 351);
    expect(button("确定").disabled).toBe(false);
    await click(button("确定"));
    expect(selected().map((e) => e.payload)).toEqual([{ variant: "area", screen: 7, bounds: { x: 100, y: 50, width: 402, height: 302 } }]);
    expect(host.names()).toContain("close_capture_area_window");
  });

  it("cancels with its 取消 button without sending an area", async () => {
    await render();
    await act(async () => host.fire("capture-screen-info", INFO));
    await draw(100, 50, 501, 351);
    await click(button("取消"));
    expect(host.names()).toContain("close_capture_area_window");
    expect(selected()).toEqual([]);
  });

  it("takes the selected screen when the window's event came before the page listened", async () => {
    host.on("get_selected_screen", () => ({ id: 9, name: "S", x: 0, y: 0, width: 1920, height: 1080, deviceName: "DP-1", deviceString: "", isPrimary: true, dpi: 1, refreshRate: 60 }));
    await render();
    await draw(0, 0, 100, 100);
    await key("Enter");
    const sent = host.emitted.find((e) => e.event === "ravo-window://capture-area/selected");
    expect(sent?.payload).toEqual({ variant: "area", screen: 9, bounds: { x: 0, y: 0, width: 100, height: 100 } });
  });
});
