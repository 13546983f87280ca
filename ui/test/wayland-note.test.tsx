// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ShowControls } from "../src/components/ShowControls";
import { INPUT_NEEDS_X11, SHORTCUTS_NEED_X11 } from "../src/components/WaylandNote";
import { setBridge } from "../src/ipc/bridge";
import { useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { renderApp, renderNode, unmount } from "./render";

beforeEach(() => useMemoryStorage());
afterEach(unmount);

function hostOf(session: "wayland" | "x11" | null): FakeHost {
  const commands = ["switch_click_show_effect", "create_keyboard_display_window"];
  const host = new FakeHost(session ? [...commands, "get_desktop_session"] : commands);
  if (session) host.on("get_desktop_session", () => ({ sessionType: session }));
  setBridge(fakeBridge(host));
  return host;
}

describe("controls that need global input", () => {
  // Wayland: the note; X11 or a program that cannot say: none.
  for (const [session, shown] of [["wayland", true], ["x11", false], [null, false]] as const) {
    it(`the click and key controls ${shown ? "say" : "do not say"} they need X11 (${session ?? "unknown"})`, async () => {
      hostOf(session);
      const element = await renderNode(<ShowControls />);
      await act(async () => {});
      expect(element.textContent?.includes(INPUT_NEEDS_X11)).toBe(shown);
    });
  }

  it("the shortcut settings say on Wayland that they need X11", async () => {
    const host = hostOf("wayland");
    host.label = "settings";
    const element = await renderApp("/settings-window");
    const tab = [...element.querySelectorAll<HTMLButtonElement>("[role=tab]")].find((b) => b.textContent === "快捷键")!;
    await act(async () => tab.click());
    expect(element.querySelector("[role=note]")?.textContent).toBe(SHORTCUTS_NEED_X11);
  });
});
