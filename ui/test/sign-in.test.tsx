// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "../src/ipc/bridge";
import { readWechatResult, wechatAppId, wechatOutcomeText } from "../src/logic/sign-in";
import { storage, useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { buttonIn, renderApp, unmount } from "./render";

let container: HTMLDivElement | null = null;

async function render(path: string) {
  container = await renderApp(path);
}

const button = (text: string) => buttonIn(page(), text);

async function click(b: HTMLElement) {
  await act(async () => {
    b.click();
    await new Promise((r) => setTimeout(r, 0));
  });
}

const SIGN_IN_COMMANDS = [
  "get_product_config",
  "get_device_uuid",
  "show_wechat_sign_in_window",
  "close_wechat_sign_in_window",
  "show_apple_sign_in_window",
];

beforeEach(() => useMemoryStorage());
afterEach(() => {
  unmount();
  container = null;
});

function page(): HTMLDivElement {
  if (!container) throw new Error("nothing rendered");
  return container;
}

describe("WeChat result", () => {
  it.each([
    [["r1", "CODE", ""], { kind: "code", code: "CODE" }],
    [["r1", "", "微信授权回调校验失败，请重试"], { kind: "error", text: "微信授权回调校验失败，请重试" }],
    [["r1", "", ""], { kind: "closed" }],
    [["r2", "CODE", ""], null],
    [["r1", "CODE"], null],
    ["r1", null],
  ])("%j reads as %j", (payload, expected) => {
    expect(readWechatResult(payload, "r1")).toEqual(expected);
  });

  it("never shows the code", () => {
    expect(wechatOutcomeText({ kind: "code", code: "SECRET" })).not.toContain("SECRET");
  });

  it("takes the app id from the product configuration", () => {
    expect(wechatAppId({ wechat_app_id: "wx1" })).toBe("wx1");
    expect(wechatAppId({ wechat_app_id: 5 })).toBe("");
    expect(wechatAppId(null)).toBe("");
  });
});

describe("sign-in page", () => {
  it("opens the WeChat window and shows the answer to its own request only", async () => {
    const host = new FakeHost(SIGN_IN_COMMANDS);
    host.label = "screen";
    host.on("get_product_config", () => ({ wechat_app_id: "wxAPP" }));
    setBridge(fakeBridge(host));
    await render("/sign-in");
    await click(button("微信登录"));
    const [call] = host.callsOf("show_wechat_sign_in_window");
    expect(call.args).toMatchObject({ appId: "wxAPP", mode: "sign", production: true, fastLogin: false });
    const id = call.args.requestId as string;
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    await act(async () => host.fire("wechat-authorization-result", ["other", "X", ""]));
    expect(page().querySelector("[role=status]")).toBeNull();
    await act(async () => host.fire("wechat-authorization-result", [id, "", ""]));
    expect(page().textContent).toContain("微信登录已取消");
  });

  it("keeps the device id for the account service and closes a pending WeChat window when the user skips", async () => {
    const host = new FakeHost(SIGN_IN_COMMANDS);
    host.on("get_device_uuid", () => "UUID-1_CPU_DISK");
    setBridge(fakeBridge(host));
    await render("/sign-in");
    await click(button("微信登录"));
    expect(storage().getItem("device_id")).toBe("UUID-1_CPU_DISK");
    const id = host.callsOf("show_wechat_sign_in_window")[0].args.requestId as string;
    await click(button("跳过登录"));
    expect(host.callsOf("close_wechat_sign_in_window").map((c) => c.args)).toEqual([{ requestId: id }]);
  });

  it("leaves a finished WeChat sign-in's window to the program and asks for the device id once", async () => {
    const host = new FakeHost(SIGN_IN_COMMANDS);
    host.on("get_device_uuid", () => "UUID-2");
    setBridge(fakeBridge(host));
    await render("/sign-in");
    await click(button("微信登录"));
    const id = host.callsOf("show_wechat_sign_in_window")[0].args.requestId as string;
    await act(async () => host.fire("wechat-authorization-result", [id, "", ""]));
    await click(button("微信登录"));
    expect(host.callsOf("get_device_uuid")).toHaveLength(1);
    unmount();
    container = null;
    // The second request was still open when the page went: its window is closed.
    const second = host.callsOf("show_wechat_sign_in_window")[1].args.requestId as string;
    expect(host.callsOf("close_wechat_sign_in_window").map((c) => c.args)).toEqual([{ requestId: second }]);
  });

  it("shows the command's error text", async () => {
    const host = new FakeHost(SIGN_IN_COMMANDS);
    host.on("show_wechat_sign_in_window", () => {
      throw "未配置微信登录 AppID";
    });
    setBridge(fakeBridge(host));
    await render("/sign-in");
    await click(button("微信登录"));
    expect(page().querySelector("[role=status]")?.textContent).toContain("未配置微信登录 AppID");
  });

  it("opens the Apple window in sign mode", async () => {
    const host = new FakeHost(SIGN_IN_COMMANDS);
    setBridge(fakeBridge(host));
    await render("/sign-in");
    await click(button("Apple 登录"));
    expect(host.callsOf("show_apple_sign_in_window")[0].args).toEqual({ mode: "sign" });
  });
});

describe("Apple sign-in page", () => {
  it.each([
    ["sign", "Apple 登录"],
    ["bind", "绑定 Apple 账号"],
  ])("mode %s is titled %s and closes its window", async (mode, title) => {
    const host = new FakeHost([]);
    setBridge(fakeBridge(host));
    await render(`/sign-in-apple?mode=${mode}`);
    expect(page().querySelector(".apple-sign-in h1")?.textContent).toBe(title);
    await click(button("关闭"));
    expect(host.names()).toContain("<close>");
  });
});
