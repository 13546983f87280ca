// @vitest-environment jsdom
import { act } from "react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CameraControls } from "../src/components/CameraControls";
import { setBridge } from "../src/ipc/bridge";
import { parseFrameMessage } from "../src/logic/camera-frames";
import { CameraLegacyComponent } from "../src/pages/CameraLegacy";
import { FakeHost, fakeBridge } from "./fake-host";
import { advance, clickAndAdvance, renderNode, unmount } from "./render";

const CAMERA_COMMANDS = [
  "list_cameras",
  "get_camera_status",
  "get_camera_display_style",
  "set_camera_display_style",
  "get_camera_ws_port",
  "get_camera_ws_token",
  "open_camera_legacy_window",
  "close_camera_legacy_window",
];

function message(width: number, height: number, fill: number, rowBytes = width * 4): ArrayBuffer {
  const buf = new ArrayBuffer(width * height * 4 + 12);
  new Uint8Array(buf, 0, width * height * 4).fill(fill);
  const t = new DataView(buf, width * height * 4);
  t.setUint32(0, rowBytes, true);
  t.setUint32(4, height, true);
  t.setUint32(8, width, true);
  return buf;
}

describe("frame messages", () => {
  it("read the trailer and the pixels before it", () => {
    const f = parseFrameMessage(message(3, 2, 9));
    expect(f).not.toBeNull();
    expect([f!.width, f!.height, f!.pixels.length, f!.pixels[23]]).toEqual([3, 2, 24, 9]);
  });
  it("refuse messages that are not one whole frame", () => {
    expect(parseFrameMessage(new ArrayBuffer(11))).toBeNull();
    expect(parseFrameMessage(message(3, 2, 0, 13))).toBeNull();
    expect(parseFrameMessage(message(3, 2, 0).slice(1))).toBeNull();
    expect(parseFrameMessage(message(0, 0, 0))).toBeNull();
  });
});

let container: HTMLDivElement | null = null;
let host: FakeHost;

async function render(node: React.ReactNode) {
  container = await renderNode(<MemoryRouter>{node}</MemoryRouter>);
  await advance();
}

beforeEach(() => {
  vi.useFakeTimers();
  host = new FakeHost(CAMERA_COMMANDS);
  host.on("list_cameras", () => ["Test Pattern Camera", "USB Camera"]);
  host.on("get_camera_status", () => ({ enabled: false, style: "circle" }));
  host.on("get_camera_display_style", () => "circle");
  host.on("get_camera_ws_port", () => 19191);
  host.on("get_camera_ws_token", () => "f00d");
  setBridge(fakeBridge(host));
});
afterEach(() => {
  unmount();
  container = null;
  vi.useRealTimers();
  delete window.__CAMERA_WS_PORT__;
  delete window.__CAMERA_WS_TOKEN__;
});

const click = clickAndAdvance;

describe("recorder camera controls", () => {
  it("open the chosen camera, follow the enabled events and close it", async () => {
    await render(<CameraControls />);
    const select = container!.querySelector<HTMLSelectElement>("select[aria-label=摄像头设备]")!;
    expect([...select.options].map((o) => o.value)).toEqual(["Test Pattern Camera", "USB Camera"]);
    await act(async () => {
      select.value = "USB Camera";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const sw = container!.querySelector("[role=switch][aria-label=摄像头]");
    expect(sw?.getAttribute("aria-checked")).toBe("false");
    await click(sw);
    expect(host.callsOf("open_camera_legacy_window").map((c) => c.args)).toEqual([{ cameraName: "USB Camera" }]);
    await act(async () => host.fire("camera-enabled-change", { enabled: true }));
    expect(sw?.getAttribute("aria-checked")).toBe("true");
    await click(sw);
    expect(host.callsOf("close_camera_legacy_window")).toHaveLength(1);
    await act(async () => host.fire("camera-enabled-change", { enabled: false }));
    expect(sw?.getAttribute("aria-checked")).toBe("false");
  });

  it("set the style, follow its changes and apply it again when the camera page asks", async () => {
    await render(<CameraControls />);
    const active = () => container!.querySelector("[aria-label=摄像头样式] [aria-checked=true]")?.textContent;
    expect(active()).toBe("圆形");
    await click([...container!.querySelectorAll("[aria-label=摄像头样式] button")].find((b) => b.textContent === "关闭")!);
    expect(host.callsOf("set_camera_display_style").map((c) => c.args)).toEqual([{ style: "off" }]);
    await act(async () => host.fire("camera-style-change", { style: "rectangle" }));
    expect(active()).toBe("矩形");
    await act(async () => host.fire("request-camera-style", null));
    expect(host.callsOf("set_camera_display_style").at(-1)?.args).toEqual({ style: "rectangle" });
  });

  it("show the error of a camera that does not open", async () => {
    host.on("open_camera_legacy_window", () => {
      throw "Failed to open camera stream: Device or resource busy";
    });
    await render(<CameraControls />);
    await click(container!.querySelector("[role=switch][aria-label=摄像头]"));
    expect(container!.querySelector("[role=alert]")?.textContent).toBe(
      "Failed to open camera stream: Device or resource busy",
    );
    expect(container!.querySelector("[role=switch]")?.getAttribute("aria-checked")).toBe("false");
  });
});

class FakeSocket {
  static made: FakeSocket[] = [];
  binaryType = "blob";
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(public url: string) {
    FakeSocket.made.push(this);
  }
  close() {
    this.closed = true;
  }
}

describe("camera overlay page", () => {
  beforeEach(() => {
    FakeSocket.made = [];
    vi.stubGlobal("WebSocket", FakeSocket);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("connects to the service's address, draws its frames in the style and reconnects", async () => {
    window.__CAMERA_WS_PORT__ = 19555;
    window.__CAMERA_WS_TOKEN__ = "beef";
    await render(<CameraLegacyComponent />);
    expect(FakeSocket.made.map((s) => s.url)).toEqual(["ws://127.0.0.1:19555/beef"]);
    expect(host.callsOf("get_camera_ws_token")).toHaveLength(0);
    expect(FakeSocket.made[0].binaryType).toBe("arraybuffer");
    const overlay = container!.querySelector(".camera-overlay")!;
    expect(overlay.getAttribute("data-style")).toBe("circle");
    await act(async () => FakeSocket.made[0].onmessage?.({ data: message(4, 4, 200) }));
    expect(overlay.getAttribute("data-frames")).toBe("1");
    const canvas = container!.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([4, 4]);
    await act(async () => host.fire("camera-style-change", { style: "off" }));
    expect((overlay as HTMLElement).style.visibility).toBe("hidden");
    await act(async () => {
      FakeSocket.made[0].onclose?.();
      await vi.advanceTimersByTimeAsync(1100);
    });
    expect(FakeSocket.made).toHaveLength(2);
  });

  it("asks for the port and token when the window was not given them", async () => {
    await render(<CameraLegacyComponent />);
    expect(host.callsOf("get_camera_ws_port")).toHaveLength(1);
    expect(host.callsOf("get_camera_ws_token")).toHaveLength(1);
    expect(FakeSocket.made.map((s) => s.url)).toEqual(["ws://127.0.0.1:19191/f00d"]);
  });
});
