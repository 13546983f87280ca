import { afterEach, describe, expect, it } from "vitest";
import { Bridge, initBridge, type BriskoHost } from "../src/ipc/bridge";

/** A host in the program's form: listeners get {event, payload}, listen resolves with an unlisten function. */
function programHost(answers: Record<string, unknown> = {}) {
  const listeners = new Map<string, Set<(a: unknown) => void>>();
  const calls: [string, unknown][] = [];
  const host = {
    label: "screen",
    invoke: async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      if (cmd in answers) return answers[cmd];
      throw `Command ${cmd} not found`;
    },
    listen: async (event: string, fn: (a: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return () => listeners.get(event)!.delete(fn);
    },
    unlisten: () => {},
    emit: async () => {},
    emitTo: async () => {},
    dispatch: (event: string, payload: unknown) => listeners.get(event)?.forEach((f) => f({ event, payload })),
  };
  return { host, calls };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge over the program's host object", () => {
  it("hands listeners the payload alone and ends subscriptions", async () => {
    const { host } = programHost();
    const b = new Bridge(host as unknown as BriskoHost, []);
    const got: unknown[] = [];
    const off = await b.listen("recording-time-update", (p) => got.push(p));
    host.dispatch("recording-time-update", 3);
    host.dispatch("recording-time-update", { event: "other", payload: 1 });
    off();
    host.dispatch("recording-time-update", 4);
    expect(got).toEqual([3, { event: "other", payload: 1 }]);
  });

  it("turns a rejected text into an Error carrying that text", async () => {
    const { host } = programHost();
    const b = new Bridge(host as unknown as BriskoHost, ["is_recording"]);
    await expect(b.invoke("is_recording")).rejects.toThrow("Command is_recording not found");
  });

  it("uses the shell's facilities for its window, the folder dialog and the opener", async () => {
    const { host, calls } = programHost({ "plugin:window|hide": null, "plugin:dialog|open": "/data/videos", "plugin:opener|open_path": null });
    const b = new Bridge(host as unknown as BriskoHost, []);
    await b.hideWindow();
    expect(await b.pickFolder("选择保存目录")).toBe("/data/videos");
    await b.openPath("/data/videos");
    expect(calls).toEqual([
      ["plugin:window|hide", {}],
      ["plugin:dialog|open", { title: "选择保存目录", directory: true }],
      ["plugin:opener|open_path", { path: "/data/videos" }],
    ]);
  });

  it.each([
    ["the program lists its commands", { "plugin:app|commands": ["start_recording"] }, ["start_recording"], ["refresh_screens"]],
    ["a program without the list", { is_recording: false }, ["refresh_screens", "start_recording"], []],
    ["a program without the recording road", {}, ["refresh_screens"], ["start_recording", "stop_recording", "is_recording"]],
  ])("takes the command list when %s", async (_n, answers, present, absent) => {
    const { host } = programHost(answers);
    (globalThis as { window?: unknown }).window = { __BRISKO__: host };
    const b = await initBridge();
    for (const c of present) expect(b.has(c as never)).toBe(true);
    for (const c of absent) expect(b.has(c as never)).toBe(false);
  });

  it("drops a command the program answers as unknown and says so", async () => {
    const { host } = programHost();
    const b = new Bridge(host as unknown as BriskoHost, ["refresh_screens", "get_disk_space_info"]);
    let changes = 0;
    b.onCapabilitiesChange(() => changes++);
    await expect(b.invoke("get_disk_space_info", { path: "/" })).rejects.toThrow();
    expect(b.has("get_disk_space_info")).toBe(false);
    expect(b.has("refresh_screens")).toBe(true);
    expect(changes).toBe(1);
  });

  it("has no commands without a host", () => {
    const b = new Bridge(null);
    expect(b.connected).toBe(false);
    expect(b.has("start_recording")).toBe(false);
  });
});

describe("main window from another window", () => {
  it("uses show_screen_window when built, else the shell's window facility", async () => {
    const a = programHost({ show_screen_window: null });
    await new Bridge(a.host as unknown as BriskoHost, ["show_screen_window"]).showMainWindow();
    expect(a.calls.map((c) => c[0])).toEqual(["show_screen_window"]);
    const b = programHost({ "plugin:window|show": null, "plugin:window|set_focus": null });
    await new Bridge(b.host as unknown as BriskoHost, []).showMainWindow();
    expect(b.calls).toEqual([
      ["plugin:window|show", { label: "screen" }],
      ["plugin:window|set_focus", { label: "screen" }],
    ]);
  });
});
