// @vitest-environment jsdom
import { useLocation } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { labelFromPath } from "../src/App";
import { setBridge } from "../src/ipc/bridge";
import { TRANSPARENT_ROUTES } from "../src/logic/startup";
import { useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { renderApp, unmount } from "./render";
import html from "../index.html?raw";

let container: HTMLDivElement;
let where = "";

function Where() {
  where = useLocation().pathname;
  return null;
}

async function render(path: string) {
  container = await renderApp(path, <Where />);
}

beforeEach(() => {
  useMemoryStorage();
  setBridge(fakeBridge(new FakeHost([])));
});
afterEach(unmount);

describe("routes", () => {
  it.each([
    ["/screen-recorder", ".recorder-page"],
    ["/recording-toolbar", ".toolbar-page"],
    ["/settings-window", ".settings-page"],
    ["/help-window", ".help-page"],
    ["/system-monitor", ".monitor"],
    ["/keyboard-display", ".kbd-strip"],
    ["/full-keyboard-display", ".kbd-full"],
    ["/sign-in", ".signin-page"],
    ["/sign-in-apple?mode=sign", ".apple-sign-in"],
    ["/editor", ".editor-page"],
    ["/camera?autoStart=true", ".camera-overlay"],
    ["/camera-legacy", ".camera-overlay canvas"],
    ["/capture-area", ".capture-area-page"],
    ["/admin/background-recording", ".background-page"],
    ["/text-display?displayId=1", ".overlay-display[aria-label=文字水印]"],
    ["/image-display?displayId=1", ".overlay-display[aria-label=图片水印]"],
    ["/pen-window", "canvas.pen-surface"],
    ["/pen-toolbar", ".pen-toolbar"],
  ])("%s shows its page", async (path, selector) => {
    await render(path);
    expect(container.querySelector(selector)).not.toBeNull();
  });

  it.each([
    ["/", "/admin/background-recording"],
    ["/admin", "/admin/background-recording"],
    ["/signed-in-redirect", "/screen-recorder"],
  ])("%s leads to %s", async (path, target) => {
    await render(path);
    expect(where).toBe(target);
  });

  it("shows an empty page for a window kind no page defines", async () => {
    await render("/mode-select");
    expect(container.innerHTML).toBe("");
  });

  it.each([
    ["/screen-recorder", "screen"],
    ["/recording-toolbar", "recording-toolbar"],
    ["/settings-window", "settings"],
    ["/help-window", "help-window"],
    ["/system-monitor", "system-monitor"],
    ["/capture-area", "capture-area"],
  ])("%s is shown by the window %s", (path, label) => {
    expect(labelFromPath(path)).toBe(label);
  });
});

describe("entry page start script", () => {
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

  function runAt(path: string): string | null {
    document.documentElement.removeAttribute("data-transparent-window");
    document.documentElement.style.background = "";
    window.history.replaceState(null, "", path);
    new Function(script)();
    return document.documentElement.getAttribute("data-transparent-window");
  }

  it.each(TRANSPARENT_ROUTES.map((r) => `/${r}`))("makes %s transparent before the application starts", (path) => {
    expect(runAt(path)).toBe("true");
    expect(document.documentElement.style.background).toBe("transparent");
  });

  it.each(["/screen-recorder", "/settings-window", "/recording-toolbar", "/help-window", "/sign-in"])("leaves %s opaque", (path) => {
    expect(runAt(path)).toBeNull();
  });

  it("names every transparent route the pages know", () => {
    for (const r of ["pen-window", "image-display", "text-display", "capture-area", "camera", "camera-legacy", "recording-area-border", "keyboard-display", "full-keyboard-display", "system-monitor"]) {
      expect(script).toContain(`"${r}"`);
      expect(TRANSPARENT_ROUTES).toContain(r);
    }
  });
});
