// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../src/ipc/bridge";
import type { LiveRecordingTaskInfo, LiveStreamConfig } from "../src/ipc/types";
import { useMemoryStorage } from "../src/store/local";
import { FakeHost, fakeBridge } from "./fake-host";
import { advance, buttonIn, clickAndAdvance, renderApp, unmount } from "./render";

let container: HTMLDivElement;

function section(): HTMLElement {
  const s = container.querySelector<HTMLElement>("section.live-recording");
  if (!s) throw new Error(`no live section: ${container.textContent}`);
  return s;
}

const button = (text: string, within: HTMLElement = section()) => buttonIn(within, text);

async function type(label: string, value: string) {
  const input = section().querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
  if (!input) throw new Error(`no input ${label}`);
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const click = clickAndAdvance;

function stored(config: LiveStreamConfig): LiveRecordingTaskInfo {
  return {
    ...config,
    cookie: config.cookie ?? null,
    proxy: config.proxy ?? null,
    liveUrls: config.liveUrls ?? null,
    status: "not_started",
    recordingTime: null,
    fileSize: null,
    errorMessage: null,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  useMemoryStorage();
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

describe("live-room recording on the recorder page", () => {
  const commands = [
    "add_live_recording_task",
    "get_all_live_recording_tasks",
    "start_live_recording_task",
    "stop_live_recording_task",
    "remove_live_recording_task",
    "get_default_save_directory",
  ];

  async function render(host: FakeHost) {
    setBridge(fakeBridge(host));
    container = await renderApp("/screen-recorder");
    await advance();
  }

  it("adds a task, starts it and shows status, time, size and errors from the events", async () => {
    const host = new FakeHost(commands);
    host.label = "screen";
    let tasks: LiveRecordingTaskInfo[] = [];
    host.on("get_all_live_recording_tasks", () => tasks);
    host.on("get_default_save_directory", () => "/home/u/Videos/直播录制");
    host.on("add_live_recording_task", ({ config }) => {
      tasks = [stored(config)];
      return null;
    });
    await render(host);
    expect(section().textContent).toContain("暂无直播录制任务");

    await type("直播间地址", " https://live.bilibili.com/4242 ");
    await type("Cookie", "SESSDATA=x");
    await click(button("添加任务"));
    const config = host.callsOf("add_live_recording_task")[0].args.config as LiveStreamConfig;
    expect(config).toMatchObject({
      roomUrl: "https://live.bilibili.com/4242",
      title: "https://live.bilibili.com/4242",
      directory: "/home/u/Videos/直播录制",
      filename: "{title}_{date}_{time}",
      cookie: "SESSDATA=x",
      convertToMP4: true,
      status: "not_started",
    });
    expect(config.id).not.toBe("");
    expect(section().textContent).toContain("未开始");

    await click(button("开始"));
    expect(host.callsOf("start_live_recording_task")[0].args.config).toMatchObject({ id: config.id, roomUrl: config.roomUrl });
    expect(section().textContent).toContain("等待开播");
    await act(async () => host.fire("live-recording-status-change", { taskId: config.id, status: "recording" }));
    await act(async () => host.fire("live-recording-progress", { taskId: config.id, time: 75, size: "1.50 MB" }));
    expect(section().textContent).toContain("录制中");
    expect(section().textContent).toContain("00:01:15 · 1.50 MB");
    await act(async () => host.fire("live-recording-error", { taskId: config.id, error: "录制失败，退出码: Some(1)" }));
    expect(section().textContent).toContain("录制失败，退出码: Some(1)");

    await click(button("停止"));
    expect(host.callsOf("stop_live_recording_task")[0].args).toEqual({ taskId: config.id });
    expect(section().textContent).toContain("未开始");
  });

  it("shows the program's refusal and asks for a room address first", async () => {
    const host = new FakeHost(commands);
    host.label = "screen";
    host.on("get_all_live_recording_tasks", () => [stored({ id: "a", title: "t", roomUrl: "r", filename: "f", directory: "d", interval: 30, line: 0, status: "x", convertToMP4: false })]);
    host.on("start_live_recording_task", () => {
      throw "任务已存在";
    });
    await render(host);
    await click(button("添加任务"));
    expect(host.callsOf("add_live_recording_task")).toHaveLength(0);
    expect(section().textContent).toContain("请输入直播间地址");
    await click(button("开始"));
    expect(section().textContent).toContain("任务已存在");
  });
});
