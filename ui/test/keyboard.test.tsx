// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "../src/ipc/bridge";
import { KEYBOARD_ROWS, heldAfter, stripText, type KeyboardEventPayload } from "../src/logic/keyboard";
import { storage, useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { renderApp, unmount } from "./render";

const ev = (type: "keydown" | "keyup", code: string, key: string, display_text: string | null = null): KeyboardEventPayload => ({
  type,
  code,
  key,
  display_text,
  timestamp: 1,
});

describe("keyboard display logic", () => {
  it("shows a press's combination, else its key, and ignores releases", () => {
    expect(stripText(null, ev("keydown", "ControlLeft", "Left Ctrl"))).toBe("Left Ctrl");
    expect(stripText("Left Ctrl", ev("keydown", "KeyA", "A", "Ctrl+A"))).toBe("Ctrl+A");
    expect(stripText("Ctrl+A", ev("keyup", "KeyA", "A"))).toBe("Ctrl+A");
  });

  it("tracks the held keys by code", () => {
    let held = heldAfter(new Set(), ev("keydown", "ControlLeft", "Left Ctrl"));
    held = heldAfter(held, ev("keydown", "KeyA", "A", "Ctrl+A"));
    expect([...held].sort()).toEqual(["ControlLeft", "KeyA"]);
    held = heldAfter(held, ev("keyup", "KeyA", "A"));
    expect([...held]).toEqual(["ControlLeft"]);
  });

  it("draws every letter and digit of the event's code names exactly once", () => {
    const codes = KEYBOARD_ROWS.flat().map((k) => k.code);
    expect(new Set(codes).size).toBe(codes.length);
    for (const c of "ABCDEFGHIJKLMNOPQRSTUVWXYZ") expect(codes).toContain(`Key${c}`);
    for (let d = 0; d <= 9; d++) expect(codes).toContain(`Digit${d}`);
  });
});

let container: HTMLDivElement;

async function render(path: string, host: FakeHost) {
  setBridge(fakeBridge(host));
  container = await renderApp(path);
}

afterEach(unmount);

describe("keyboard display pages", () => {
  it("the strip shows the combination of a press", async () => {
    const host = new FakeHost(["close_keyboard_display_window"]);
    await render("/keyboard-display", host);
    await act(async () => host.fire("keyboard-event", ev("keydown", "KeyA", "A", "Ctrl+A")));
    expect(container.querySelector(".kbd-strip-text")?.textContent).toBe("Ctrl+A");
    // Its close button closes the window and tells the recorder.
    await act(async () => (container.querySelector(".kbd-close") as HTMLButtonElement).click());
    expect(host.names()).toContain("close_keyboard_display_window");
    expect(host.emitted.map((e) => e.event)).toContain("keyboard-display-closed");
  });

  it("the whole keyboard lights a key while it is held", async () => {
    const host = new FakeHost([]);
    await render("/full-keyboard-display", host);
    const key = () => container.querySelector('[data-code="KeyA"]');
    await act(async () => host.fire("keyboard-event", ev("keydown", "KeyA", "A")));
    expect(key()?.classList.contains("lit")).toBe(true);
    await act(async () => host.fire("keyboard-event", ev("keyup", "KeyA", "A")));
    expect(key()?.classList.contains("lit")).toBe(false);
  });
});

describe("recorder controls for clicks and keys", () => {
  const COMMANDS = [
    "get_click_show_config", "switch_click_show_effect", "set_trail_enabled", "create_or_show_click_show_window",
    "set_click_sound_enabled", "get_click_sound_enabled", "create_keyboard_display_window",
    "create_full_keyboard_display_window", "close_keyboard_display_window", "close_full_keyboard_display_window",
  ];

  it("close the effect overlay once neither an effect, the trail nor the click sound needs it", async () => {
    useMemoryStorage();
    const host = new FakeHost([...COMMANDS, "close_click_show_window"])
      .on("get_click_show_config", () => ({
        enabled: true, effectType: "ripple", color: "#FF0000FF", size: 20, durationMs: 500,
        followCursor: false, sampleInterval: 5, fadeOutMs: 300, clickSoundEnabled: false,
      }))
      .on("get_click_sound_enabled", () => false);
    host.label = "screen";
    await render("/screen-recorder", host);
    const card = container.querySelector('[aria-label="鼠标与键盘"]')!;
    const trail = card.querySelector('[aria-label="鼠标拖尾"]') as HTMLElement;
    const sound = card.querySelector('[aria-label="点击音效"]') as HTMLElement;
    const select = card.querySelector('select[aria-label="点击特效"]') as HTMLSelectElement;
    const pick = async (n: string) =>
      act(async () => {
        select.value = n;
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
    await act(async () => trail.click());
    await act(async () => trail.click());
    expect(host.callsOf("close_click_show_window")).toHaveLength(0);
    // The ripple still draws in the overlay; with the effect off too, the overlay goes.
    await pick("0");
    expect(host.callsOf("close_click_show_window")).toHaveLength(1);
    await act(async () => sound.click());
    expect(host.callsOf("create_or_show_click_show_window")).toHaveLength(2);
    await act(async () => sound.click());
    expect(host.callsOf("close_click_show_window")).toHaveLength(2);
    await pick("2");
    expect(host.callsOf("close_click_show_window")).toHaveLength(2);
  });

  it("switch the effect, follow the tray and open the chosen keyboard display", async () => {
    useMemoryStorage();
    storage().setItem("keyboardType", "full");
    const host = new FakeHost(COMMANDS)
      .on("get_click_show_config", () => ({
        enabled: true, effectType: "heart", color: "#FF0000FF", size: 20, durationMs: 500,
        followCursor: false, sampleInterval: 5, fadeOutMs: 300, clickSoundEnabled: false,
      }))
      .on("get_click_sound_enabled", () => true);
    host.label = "screen";
    await render("/screen-recorder", host);
    const card = container.querySelector('[aria-label="鼠标与键盘"]');
    expect(card).not.toBeNull();
    const select = card!.querySelector('select[aria-label="点击特效"]') as HTMLSelectElement;
    expect(select.value).toBe("3");
    await act(async () => {
      select.value = "2";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(host.callsOf("switch_click_show_effect").map((c) => c.args)).toEqual([{ effectNumber: 2 }]);
    // The tray switched it to fireworks.
    await act(async () => host.fire("click-show-state-changed", { active: true, effect: "firework3", trailEnabled: true }));
    expect(select.value).toBe("7");
    expect(card!.querySelector('[aria-label="鼠标拖尾"]')?.getAttribute("aria-checked")).toBe("true");
    const keys = card!.querySelector('[aria-label="按键显示"]') as HTMLElement;
    await act(async () => keys.click());
    expect(host.names()).toContain("create_full_keyboard_display_window");
    await act(async () => host.fire("full-keyboard-display-closed", null));
    await act(async () => keys.click());
    expect(host.callsOf("create_full_keyboard_display_window")).toHaveLength(2);
  });
});
