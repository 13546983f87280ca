// The one way the pages reach the native side: the host object the program injects into every
// window at document start as `window.__BRISKO__` (see ui/README.md for the exact contract).
import type { CommandArgs, CommandName, CommandResult } from "./commands";
import type { EventName, EventPayload } from "./events";
import { FALLBACK_NATIVE_COMMANDS } from "./capabilities";

/** The object the program injects. Members marked optional may be missing on older builds. */
export interface BriskoHost {
  /** Runs one native command; resolves with its JSON result, rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Subscribes to an event. The callback receives the payload, or an object {event, payload}.
   * Resolves with a function that ends the subscription, or with an id for `unlisten`.
   */
  listen(event: string, cb: (arg: unknown) => void): Promise<number | (() => void)>;
  unlisten(id: never, ...rest: never[]): void;
  /** Sends an event to every window. */
  emit(event: string, payload?: unknown): Promise<void> | void;
  /** Sends an event to the window with that label. */
  emitTo(label: string, event: string, payload?: unknown): Promise<void> | void;
  /** This window's label ("screen", "recording-toolbar", ...). */
  label?: string;
  /** Names of the native commands this build carries. */
  commands?: string[];
  /** The user's desktop folder (absolute path). */
  desktopDir?: string;
  /** Shell facilities for this page's own window. */
  window?: {
    show?(): Promise<void> | void;
    hide?(): Promise<void> | void;
    focus?(): Promise<void> | void;
    minimize?(): Promise<void> | void;
    close?(): Promise<void> | void;
  };
  /** The folder dialog; resolves with the chosen folder or null on cancel. */
  pickFolder?(title: string): Promise<string | null>;
  /** Opens a file or folder with the desktop's default program. */
  openPath?(path: string): Promise<void> | void;
  /** The global-shortcut facility. Pressed keys arrive as the event "global-shortcut" (payload: the key). */
  shortcuts?: {
    register(accelerator: string): Promise<boolean>;
    unregisterAll(): Promise<void>;
  };
}

declare global {
  interface Window {
    __BRISKO__?: BriskoHost;
  }
}

/** Error text of a failed native call, as the user sees it. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export type Unlisten = () => void;

export interface UpdateCheck {
  available: boolean;
  version: string;
  notes: string;
  date: string;
}

export class Bridge {
  readonly host: BriskoHost | null;
  private readonly available: Set<string>;
  private readonly watchers = new Set<() => void>();

  constructor(host: BriskoHost | null, commands?: readonly string[] | null) {
    this.host = host;
    this.available = new Set(commands ?? host?.commands ?? (host ? FALLBACK_NATIVE_COMMANDS : []));
  }

  get connected(): boolean {
    return this.host !== null;
  }

  get label(): string | undefined {
    return this.host?.label;
  }

  /** Whether this build carries the command; controls that need a missing command are hidden. */
  has(cmd: CommandName): boolean {
    return this.available.has(cmd);
  }

  hasAll(...cmds: CommandName[]): boolean {
    return cmds.every((c) => this.available.has(c));
  }

  async invoke<C extends CommandName>(cmd: C, args?: CommandArgs<C>): Promise<CommandResult<C>> {
    if (!this.host) throw new Error("原生接口不可用");
    try {
      return (await this.host.invoke(cmd, (args ?? {}) as Record<string, unknown>)) as CommandResult<C>;
    } catch (e) {
      const text = errorText(e);
      if (text === notFoundText(cmd)) this.markMissing(cmd);
      throw new Error(text);
    }
  }

  /** A command the program turned down as unknown: its controls go away. */
  private markMissing(cmd: string): void {
    if (!this.available.delete(cmd)) return;
    for (const w of this.watchers) w();
  }

  /** Calls `fn` whenever the set of available commands shrinks; returns the unsubscribe. */
  onCapabilitiesChange(fn: () => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  /** Runs a command and only logs a failure (for steps whose failure must not stop the page). */
  async tryInvoke<C extends CommandName>(cmd: C, args?: CommandArgs<C>): Promise<CommandResult<C> | undefined> {
    try {
      return await this.invoke(cmd, args);
    } catch (e) {
      console.error(`${cmd} 失败:`, errorText(e));
      return undefined;
    }
  }

  async listen<E extends EventName>(event: E, cb: (payload: EventPayload<E>) => void): Promise<Unlisten> {
    return this.listenRaw(event, cb as (p: unknown) => void);
  }

  async listenRaw(event: string, cb: (payload: unknown) => void): Promise<Unlisten> {
    const host = this.host;
    if (!host) return () => {};
    // Hosts hand the listener either the payload or {event, payload}.
    const unwrap = (arg: unknown) => {
      if (arg && typeof arg === "object" && (arg as { event?: unknown }).event === event && "payload" in arg) {
        cb((arg as { payload: unknown }).payload);
      } else {
        cb(arg);
      }
    };
    const handle = await host.listen(event, unwrap);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      if (typeof handle === "function") handle();
      else (host.unlisten as (id: number) => void)(handle);
    };
  }

  async emit<E extends EventName>(event: E, payload: EventPayload<E>): Promise<void> {
    await this.host?.emit(event, payload);
  }

  async emitTo<E extends EventName>(label: string, event: E, payload: EventPayload<E>): Promise<void> {
    await this.host?.emitTo(label, event, payload);
  }

  /** Runs one of the shell's own facilities ("plugin:window|hide", ...); failures are logged. */
  private async plugin(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!this.host) return undefined;
    try {
      return await this.host.invoke(`plugin:${cmd}`, args);
    } catch (e) {
      console.error(`${cmd} 失败:`, errorText(e));
      return undefined;
    }
  }

  /** Runs one of the shell's own facilities and passes its failure on. */
  private async pluginOrThrow(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!this.host) throw new Error("原生接口不可用");
    try {
      return await this.host.invoke(`plugin:${cmd}`, args);
    } catch (e) {
      throw new Error(errorText(e));
    }
  }

  /** Whether the program starts with the desktop session; null when the shell cannot say. */
  async autostartEnabled(): Promise<boolean | null> {
    const r = await this.plugin("autostart|is_enabled");
    return typeof r === "boolean" ? r : null;
  }

  async setAutostart(on: boolean): Promise<void> {
    await this.pluginOrThrow(on ? "autostart|enable" : "autostart|disable");
  }

  /** Asks the maker's update server whether a newer version is offered. */
  async checkForUpdate(): Promise<UpdateCheck> {
    const r = (await this.pluginOrThrow("updater|check")) as Partial<UpdateCheck> | null;
    return {
      available: r?.available === true,
      version: typeof r?.version === "string" ? r.version : "",
      notes: typeof r?.notes === "string" ? r.notes : "",
      date: typeof r?.date === "string" ? r.date : "",
    };
  }

  /** Downloads and verifies the offered package; answers where it was kept. */
  async downloadUpdate(): Promise<string> {
    const r = (await this.pluginOrThrow("updater|download_and_install")) as { path?: unknown } | null;
    return typeof r?.path === "string" ? r.path : "";
  }

  async showWindow(): Promise<void> {
    const w = this.host?.window;
    if (w) {
      await w.show?.();
      await w.focus?.();
      return;
    }
    await this.plugin("window|show");
    await this.plugin("window|set_focus");
  }

  /**
   * Lets this page's window take the keyboard (and takes it), or gives it up again, for a window
   * built not to be activated; a failure is only logged.
   */
  async takeKeyboard(on: boolean): Promise<void> {
    await this.plugin("window|set_focusable", { focusable: on });
    if (on) await this.plugin("window|set_focus");
  }

  /** Shows and focuses the main window ("screen") from any window. */
  async showMainWindow(): Promise<void> {
    if (this.has("show_screen_window")) {
      if ((await this.tryInvoke("show_screen_window")) !== undefined) return;
    }
    await this.plugin("window|show", { label: "screen" });
    await this.plugin("window|set_focus", { label: "screen" });
  }

  async hideWindow(): Promise<void> {
    const w = this.host?.window;
    if (w) await w.hide?.();
    else await this.plugin("window|hide");
  }

  /** Gives this page's window a new size (logical pixels); a failure is only logged. */
  async resizeWindow(width: number, height: number): Promise<void> {
    await this.plugin("window|set_size", { width: Math.round(width), height: Math.round(height) });
  }

  /** This page's window: outer position and inner size (logical pixels); undefined on failure. */
  async windowGeometry(): Promise<{ x: number; y: number; width: number; height: number } | undefined> {
    const g = (await this.plugin("window|geometry")) as { x?: unknown; y?: unknown; width?: unknown; height?: unknown } | undefined;
    if (!g || typeof g.x !== "number" || typeof g.y !== "number" || typeof g.width !== "number" || typeof g.height !== "number") {
      return undefined;
    }
    return { x: g.x, y: g.y, width: g.width, height: g.height };
  }

  /** Moves this page's window (outer position, logical pixels); a failure is only logged. */
  async moveWindow(x: number, y: number): Promise<void> {
    await this.plugin("window|set_position", { x: Math.round(x), y: Math.round(y) });
  }

  async minimizeWindow(): Promise<void> {
    const w = this.host?.window;
    if (w) await w.minimize?.();
    else await this.plugin("window|minimize");
  }

  async closeWindow(): Promise<void> {
    const w = this.host?.window;
    if (w?.close) await w.close();
    else if (this.host) await this.plugin("window|close");
    else window.close();
  }

  get canPickFolder(): boolean {
    return this.host !== null;
  }

  async pickFolder(title: string): Promise<string | null> {
    if (this.host?.pickFolder) return this.host.pickFolder(title);
    const r = await this.plugin("dialog|open", { title, directory: true });
    if (typeof r === "string") return r;
    if (r === undefined && this.has("select_directory")) {
      try {
        return await this.invoke("select_directory", {});
      } catch {
        return null;
      }
    }
    return null;
  }

  /** A file chosen in the shell's open dialog, or null. */
  async pickFile(title: string, filters?: { name: string; extensions: string[] }[]): Promise<string | null> {
    if (!this.host) return null;
    const r = await this.plugin("dialog|open", { title, directory: false, filters: filters ?? null });
    return typeof r === "string" ? r : null;
  }

  get canOpenPath(): boolean {
    return this.host !== null;
  }

  /** Opens a folder or file with the desktop's handler; fails when nothing opened it. */
  async openPath(path: string): Promise<void> {
    if (this.host?.openPath) await this.host.openPath(path);
    else await this.pluginOrThrow("opener|open_path", { path });
  }
}

let current: Bridge | null = null;

function injectedHost(): BriskoHost | null {
  return typeof window !== "undefined" ? (window.__BRISKO__ ?? null) : null;
}

/** The bridge of this window. */
export function bridge(): Bridge {
  if (!current) current = new Bridge(injectedHost());
  return current;
}

/** Replaces the bridge (tests). */
export function setBridge(b: Bridge): void {
  current = b;
}

/** The program answers the list of its commands here, when it carries that facility. */
const COMMAND_LIST = "plugin:app|commands";
/**
 * The recording road's start is not called before the user presses its button, so its group
 * is tested once with a harmless query of the same subsystem.
 */
const RECORDING_PROBE = "is_recording";
const RECORDING_GROUP = ["is_recording", "start_recording", "stop_recording", "stop_screen_recording", "play_start_recording_sound"];

/** The router's answer to a command it does not know. */
export function notFoundText(cmd: string): string {
  return `Command ${cmd} not found`;
}

/**
 * Builds this window's bridge before the pages start: the command list comes from the host
 * object, else from the program, else from the fallback list.
 */
export async function initBridge(): Promise<Bridge> {
  const host = injectedHost();
  let commands: string[] | null = null;
  if (host && !host.commands) {
    try {
      const r = await host.invoke(COMMAND_LIST, {});
      if (Array.isArray(r) && r.every((x) => typeof x === "string")) commands = r;
    } catch {
      // no list: the fallback list, without the recording road when the program does not
      // know its probe
      try {
        await host.invoke(RECORDING_PROBE, {});
      } catch (e) {
        if (errorText(e) === notFoundText(RECORDING_PROBE)) {
          commands = FALLBACK_NATIVE_COMMANDS.filter((c) => !RECORDING_GROUP.includes(c));
        }
      }
    }
  }
  current = new Bridge(host, commands);
  return current;
}
