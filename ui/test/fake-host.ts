// A host object like the one the program injects, recording every call.
import { Bridge, type BriskoHost } from "../src/ipc/bridge";
import type { CommandArgs, CommandName, CommandResult } from "../src/ipc/commands";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler<C extends CommandName> = (args: CommandArgs<C>) => CommandResult<C> | Promise<CommandResult<C>>;

export class FakeHost implements BriskoHost {
  calls: Call[] = [];
  emitted: { to: string | null; event: string; payload: unknown }[] = [];
  commands: string[];
  label = "recording-toolbar";
  private handlers = new Map<string, (args: never) => unknown>();
  private listeners = new Map<number, { event: string; cb: (p: unknown) => void }>();
  private nextId = 1;
  window = {
    minimize: () => void this.calls.push({ cmd: "<minimize>", args: {} }),
    hide: () => void this.calls.push({ cmd: "<hide>", args: {} }),
    show: () => void this.calls.push({ cmd: "<show>", args: {} }),
    focus: () => {},
    close: () => void this.calls.push({ cmd: "<close>", args: {} }),
  };
  desktopDir = "/home/u/Desktop";

  constructor(commands: string[]) {
    this.commands = commands;
  }

  on<C extends CommandName>(cmd: C, h: Handler<C>): this {
    this.handlers.set(cmd, h as (args: never) => unknown);
    return this;
  }

  /** A handler for a name outside the command table (the shell's "plugin:" facilities). */
  onRaw(cmd: string, h: (args: Record<string, unknown>) => unknown): this {
    this.handlers.set(cmd, h as (args: never) => unknown);
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (h) return h(args as never);
    return null;
  }

  async listen(event: string, cb: (p: unknown) => void): Promise<number> {
    const id = this.nextId++;
    this.listeners.set(id, { event, cb });
    return id;
  }

  unlisten(id: number): void {
    this.listeners.delete(id);
  }

  emit(event: string, payload?: unknown): void {
    this.emitted.push({ to: null, event, payload });
  }

  emitTo(label: string, event: string, payload?: unknown): void {
    this.emitted.push({ to: label, event, payload });
  }

  /** Delivers an event to this window's listeners. */
  fire(event: string, payload: unknown): void {
    for (const l of this.listeners.values()) if (l.event === event) l.cb(payload);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function fakeBridge(host: FakeHost): Bridge {
  return new Bridge(host);
}

/** Every command the pages may call. */
export const ALL_COMMANDS: string[] = [
  "get_recording_params", "start_recording", "stop_recording", "stop_screen_recording",
  "play_start_recording_sound", "hide_desktop_icons", "show_desktop_icons", "hide_taskbar",
  "show_taskbar", "show_recording_area_border", "hide_recording_area_border",
  "start_microphone_capture", "stop_microphone_capture", "create_dir", "copy_file", "delete_file", "remove_empty_dir",
  "merge_video_segments", "show_screen_window", "create_or_show_pen_window", "hide_or_close_pen_window",
];
