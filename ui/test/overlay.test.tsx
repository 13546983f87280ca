// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "../src/ipc/bridge";
import {
  imageFileError,
  imageOverlaySize,
  openOverlay,
  textOverlayError,
  textOverlaySize,
} from "../src/logic/overlay";
import { storage, useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { renderApp, unmount } from "./render";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

let container: HTMLDivElement;

async function render(path: string, host: FakeHost) {
  setBridge(fakeBridge(host));
  container = await renderApp(path);
}

afterEach(unmount);

describe("overlay sizes and checks", () => {
  it("sizes a text overlay after its longest line and its lines, inside the window's limits", () => {
    expect(textOverlaySize("AB", 20)).toEqual({ width: 100, height: 100 });
    expect(textOverlaySize("录制中", 40)).toEqual({ width: 168, height: 100 });
    expect(textOverlaySize("一\n二\n三", 100)).toEqual({ width: 148, height: 430 });
    expect(textOverlaySize("宽".repeat(100), 200).width).toBe(1920);
  });

  it("fits a picture into 400 x 400 keeping its shape, never under 10", () => {
    expect(imageOverlaySize(800, 400)).toEqual({ width: 400, height: 200 });
    expect(imageOverlaySize(100, 50)).toEqual({ width: 100, height: 50 });
    expect(imageOverlaySize(4000, 20)).toEqual({ width: 400, height: 10 });
    expect(imageOverlaySize(0, 0)).toEqual({ width: 400, height: 400 });
  });

  it("refuses an empty text, a font size outside its range, a file that is no picture or too large", () => {
    expect(textOverlayError("  \n", 36)).toBe("请输入水印文字");
    expect(textOverlayError("ok", 5)).toMatch(/^字号须在/);
    expect(textOverlayError("ok", 36)).toBeNull();
    expect(imageFileError({ type: "text/plain", size: 10 })).toBe("所选文件不是图片");
    expect(imageFileError({ type: "image/png", size: 50 * 1024 * 1024 })).toMatch(/^图片太大/);
    expect(imageFileError({ type: "image/png", size: 1000 })).toBeNull();
  });

  it("stores the entry before the window is asked for and removes it when the window fails", async () => {
    useMemoryStorage();
    const seen: (string | null)[] = [];
    await openOverlay("text", "11", { text: "t", color: "#fff", fontSize: 20, opacity: 1, width: 100, height: 100 }, async (cmd, args) => {
      expect(cmd).toBe("show_text_display_window");
      expect(args).toEqual({ id: "11", width: 100, height: 100 });
      seen.push(storage().getItem("textWatermarkConfig_11"));
    });
    expect(seen[0]).toContain('"text":"t"');
    await expect(
      openOverlay("image", "12", { dataUrl: PNG, name: "a.png", opacity: 1, width: 10, height: 10 }, async () => {
        throw new Error("没有找到主显示器");
      }),
    ).rejects.toThrow("没有找到主显示器");
    expect(storage().getItem("selectedImageInfo_12")).toBeNull();
  });
});

describe("overlay pages", () => {
  it("the text overlay shows its stored text once and removes the entry", async () => {
    useMemoryStorage();
    storage().setItem("textWatermarkConfig_5", JSON.stringify({ text: "机密 草稿", color: "#ff0000", fontSize: 48, opacity: 0.5, width: 300, height: 100 }));
    storage().setItem("textWatermarkConfig_6", JSON.stringify({ text: "other" }));
    await render("/text-display?displayId=5", new FakeHost([]));
    const shown = container.querySelector(".overlay-text") as HTMLElement;
    expect(shown.textContent).toBe("机密 草稿");
    expect(shown.style.fontSize).toBe("48px");
    expect(storage().getItem("textWatermarkConfig_5")).toBeNull();
    expect(storage().getItem("textWatermarkConfig_6")).not.toBeNull();
    unmount();
    // A second window with the same id finds nothing.
    await render("/text-display?displayId=5", new FakeHost([]));
    expect(container.querySelector(".overlay-text")).toBeNull();
    expect(container.querySelector("[role=alert]")?.textContent).toBe("没有找到水印文字");
  });

  it("the image overlay shows its stored picture and refuses data that is no picture", async () => {
    useMemoryStorage();
    storage().setItem("selectedImageInfo_7", JSON.stringify({ dataUrl: PNG, name: "logo.png", opacity: 1, width: 10, height: 10 }));
    await render("/image-display?displayId=7", new FakeHost([]));
    expect((container.querySelector(".overlay-image") as HTMLImageElement).src).toBe(PNG);
    expect(storage().getItem("selectedImageInfo_7")).toBeNull();
    unmount();
    storage().setItem("selectedImageInfo_8", JSON.stringify({ dataUrl: "javascript:alert(1)", name: "x" }));
    await render("/image-display?displayId=8", new FakeHost([]));
    expect(container.querySelector(".overlay-image")).toBeNull();
    expect(container.querySelector("[role=alert]")?.textContent).toBe("没有找到水印图片");
    expect(storage().getItem("selectedImageInfo_8")).toBeNull();
  });

  it("dragging moves the window, the corner resizes it and the close button closes it", async () => {
    useMemoryStorage();
    storage().setItem("textWatermarkConfig_9", JSON.stringify({ text: "drag" }));
    const host = new FakeHost([]);
    host.onRaw("plugin:window|geometry", () => ({ x: 100, y: 100, width: 300, height: 120 }));
    await render("/text-display?displayId=9", host);
    const frame = container.querySelector(".overlay-display") as HTMLElement;
    const pointer = (el: Element, type: string, x: number, y: number) =>
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, screenX: x, screenY: y }));
    await act(async () => pointer(frame, "pointerdown", 10, 10));
    await act(async () => pointer(frame, "pointermove", 40, 25));
    await act(async () => pointer(frame, "pointerup", 40, 25));
    expect(host.callsOf("plugin:window|set_position").map((c) => c.args)).toEqual([{ x: 130, y: 115 }]);
    const grip = container.querySelector(".overlay-grip") as HTMLElement;
    await act(async () => pointer(grip, "pointerdown", 0, 0));
    await act(async () => pointer(grip, "pointermove", -50, 30));
    expect(host.callsOf("plugin:window|set_size").map((c) => c.args)).toEqual([{ width: 250, height: 150 }]);
    expect(host.callsOf("plugin:window|set_position")).toHaveLength(1);
    await act(async () => (container.querySelector(".overlay-close") as HTMLButtonElement).click());
    expect(host.names()).toContain("<close>");
  });

  it("the recorder's text overlay stores the text and opens its window, and refuses an empty text", async () => {
    useMemoryStorage();
    const host = new FakeHost(["show_text_display_window", "show_image_display_window"]);
    host.label = "screen";
    await render("/screen-recorder", host);
    const button = [...container.querySelectorAll("button")].find((b) => b.textContent === "显示文字水印") as HTMLButtonElement;
    await act(async () => button.click());
    expect(container.querySelector("[aria-label=水印] [role=alert]")?.textContent).toBe("请输入水印文字");
    expect(host.callsOf("show_text_display_window")).toHaveLength(0);

    const area = container.querySelector("textarea[aria-label=水印文字]") as HTMLTextAreaElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(area, "直播中");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button.click());
    const [call] = host.callsOf("show_text_display_window");
    expect(call.args).toMatchObject({ width: 156, height: 100 });
    const id = call.args.id as string;
    expect(id).toMatch(/^\d+$/);
    expect(JSON.parse(storage().getItem(`textWatermarkConfig_${id}`)!)).toMatchObject({ text: "直播中", fontSize: 36, width: 156 });
  });
});
