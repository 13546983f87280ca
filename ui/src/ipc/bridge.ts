// The one way the pages reach the native side: the host object the program injects into every
// window at document start as `window.__BRISKO__` (see ui/README.md for the exact contract).
import type { CommandArgs, CommandName, CommandResult } from "./commands";
import type { EventName, EventPayload } from "./events";
import { FALLBACK_NATIVE_COMMANDS } from "./capabilities";

/** The object the program injects. Members marked optional may be missing on older builds. */
export interface BriskoHost {
  /** Runs one native command; resolves with its JSON result, rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; the callback receives the payload alone. Resolves with an id. */
  listen(event: string, cb: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): void;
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

export class Bridge {
  readonly host: BriskoHost | null;
  private readonly available: ReadonlySet<string>;

  constructor(host: BriskoHost | null) {
    this.host = host;
    this.available = new Set(host?.commands ?? (host ? FALLBACK_NATIVE_COMMANDS : []));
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
      throw new Error(errorText(e));
    }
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
    if (!this.host) return () => {};
    const id = await this.host.listen(event, cb);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.host?.unlisten(id);
    };
  }

  async emit<E extends EventName>(event: E, payload: EventPayload<E>): Promise<void> {
    await this.host?.emit(event, payload);
  }

  async emitTo<E extends EventName>(label: string, event: E, payload: EventPayload<E>): Promise<void> {
    await this.host?.emitTo(label, event, payload);
  }

  async showWindow(): Promise<void> {
    await this.host?.window?.show?.();
    await this.host?.window?.focus?.();
  }

  async hideWindow(): Promise<void> {
    await this.host?.window?.hide?.();
  }

  async minimizeWindow(): Promise<void> {
    await this.host?.window?.minimize?.();
  }

  async closeWindow(): Promise<void> {
    if (this.host?.window?.close) await this.host.window.close();
    else window.close();
  }

  get canPickFolder(): boolean {
    return !!this.host?.pickFolder || this.has("select_directory");
  }

  async pickFolder(title: string): Promise<string | null> {
    if (this.host?.pickFolder) return this.host.pickFolder(title);
    if (this.has("select_directory")) {
      try {
        return await this.invoke("select_directory", {});
      } catch {
        return null;
      }
    }
    return null;
  }

  get canOpenPath(): boolean {
    return !!this.host?.openPath;
  }

  async openPath(path: string): Promise<void> {
    await this.host?.openPath?.(path);
  }
}

let current: Bridge | null = null;

/** The bridge of this window. */
export function bridge(): Bridge {
  if (!current) current = new Bridge(typeof window !== "undefined" ? window.__BRISKO__ ?? null : null);
  return current;
}

/** Replaces the bridge (tests). */
export function setBridge(b: Bridge): void {
  current = b;
}
