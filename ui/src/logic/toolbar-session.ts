// One recording as the recording toolbar runs it: countdown, start, elapsed time, pause and
// resume in pieces, stop and join, and the handling of capture failures.
import { errorText, type Bridge } from "../ipc/bridge";
import { WindowLabel } from "../ipc/events";
import type { RecordingParams } from "../ipc/types";
import {
  autoStopSeconds,
  buildStartInputs,
  finishedPath,
  firstPiecePath,
  formatOf,
  segmentFolder,
  segmentPath,
} from "./recording";
import { loadOutputDir, loadRecordingSettings } from "../store/local";

export type Phase = "idle" | "countdown" | "recording" | "paused" | "stopping" | "finished" | "failed";

export interface SessionState {
  phase: Phase;
  /** Countdown figure shown while counting (3, 2, 1). */
  count: number;
  /** Seconds recorded (pauses excluded). */
  elapsed: number;
  /** Seconds after which the recording stops by itself, or null. */
  limit: number | null;
  /** Paths of the pieces recorded so far (after a pause). */
  pieces: string[];
  /** The finished file. */
  result: string | null;
  /** Pieces kept beside a joined file. */
  keptPieces: boolean;
  micMuted: boolean;
  error: string | null;
}

export interface SessionHooks {
  /** Asked after a paused recording with several pieces: keep the pieces beside the joined file? */
  askKeepPieces(count: number): Promise<boolean>;
  onChange(state: SessionState): void;
}

/** Time between two countdown steps. */
const TICK_MS = 1000;
/**
 * How often the shown recording time is brought up to the clock. The time itself is measured
 * (the sum of the pieces' lengths), never counted in ticks: a timer fires late on a busy machine
 * or in a hidden window, and a pause would cut the running second off each piece.
 */
const ELAPSED_REFRESH_MS = 200;
/** A scheduled recording's toolbar gets out of the way this long after the start. */
const SCHEDULED_MINIMIZE_DELAY_MS = 500;

export class RecordingSession {
  params: RecordingParams | null = null;
  state: SessionState = {
    phase: "idle",
    count: 3,
    elapsed: 0,
    limit: null,
    pieces: [],
    result: null,
    keptPieces: false,
    micMuted: false,
    error: null,
  };

  private timer: ReturnType<typeof setInterval> | null = null;
  /** Milliseconds recorded by the pieces that have ended. */
  private recordedMs = 0;
  /** When the running piece started (the clock of `performance.now`), null between pieces. */
  private pieceStartedAt: number | null = null;
  private currentPiece: string | null = null;
  private paused = false;
  private failureHandled = false;
  private iconsHidden = false;
  private taskbarHidden = false;
  private borderShown = false;

  constructor(
    private readonly bridge: Bridge,
    private readonly hooks: SessionHooks,
  ) {}

  private set(patch: Partial<SessionState>): void {
    this.state = { ...this.state, ...patch };
    this.hooks.onChange(this.state);
  }

  private clearTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  get isActive(): boolean {
    return ["countdown", "recording", "paused"].includes(this.state.phase);
  }

  /** Reads the parameters and starts the countdown (skipped for a game-mode shortcut start). */
  async begin(params?: RecordingParams): Promise<void> {
    if (this.state.phase !== "idle") return;
    try {
      this.params = params ?? (await this.bridge.invoke("get_recording_params"));
    } catch (e) {
      this.set({ phase: "failed", error: errorText(e) });
      return;
    }
    if (!this.params || typeof this.params !== "object" || !this.params.captureTarget || !this.params.outputPath) {
      this.params = null;
      this.set({ phase: "failed", error: "录制参数未设置" });
      return;
    }
    const p = this.params;
    this.set({ limit: autoStopSeconds(p) });
    await this.prepareDesktop(p);
    if (p.isTriggeredByShortcut && p.isGameMode) {
      await this.startFirstPiece();
      return;
    }
    this.set({ phase: "countdown", count: 3 });
    this.timer = setInterval(() => void this.countdownStep(), TICK_MS);
  }

  private async prepareDesktop(p: RecordingParams): Promise<void> {
    if (p.hideDesktopIcons) {
      if ((await this.bridge.tryInvoke("hide_desktop_icons")) !== undefined) this.iconsHidden = true;
    }
    if (p.hideTaskbar) {
      if ((await this.bridge.tryInvoke("hide_taskbar")) !== undefined) this.taskbarHidden = true;
    }
    const t = p.captureTarget;
    if (p.recordingMode === "area" && t.variant === "area") {
      const ok = await this.bridge.tryInvoke("show_recording_area_border", {
        x: t.bounds.x,
        y: t.bounds.y,
        width: t.bounds.width,
        height: t.bounds.height,
        screenId: t.screen ?? 0,
      });
      if (ok !== undefined) this.borderShown = true;
    }
  }

  private async countdownStep(): Promise<void> {
    if (this.state.phase !== "countdown") return;
    const count = this.state.count - 1;
    this.set({ count });
    if (count === 2) void this.bridge.tryInvoke("play_start_recording_sound");
    if (count <= 1) {
      this.clearTimer();
      await this.startFirstPiece();
    }
  }

  private async startPiece(path: string): Promise<boolean> {
    const p = this.params!;
    try {
      await this.bridge.invoke("start_recording", {
        inputs: buildStartInputs(p),
        outputPath: path,
        recordingId: p.recordingId ?? null,
      });
      this.currentPiece = path;
      return true;
    } catch (e) {
      const message = errorText(e);
      if (p.captureTarget.variant === "window") {
        await this.bridge.emitTo(WindowLabel.screen, "screen-recorder://window-recording-error", { error: message });
        this.clearTimer();
        await this.restoreDesktop();
        this.set({ phase: "failed", error: message });
      } else {
        await this.handleCaptureInitFailure(message);
      }
      return false;
    }
  }

  private async startFirstPiece(): Promise<void> {
    const p = this.params!;
    if (!(await this.startPiece(firstPiecePath(p.outputPath)))) return;
    this.recordedMs = 0;
    this.pieceStartedAt = performance.now();
    this.set({ phase: "recording", elapsed: 0, pieces: [] });
    this.startTicking();
    if (p.recordingId) setTimeout(() => void this.bridge.minimizeWindow(), SCHEDULED_MINIMIZE_DELAY_MS);
  }

  private startTicking(): void {
    this.clearTimer();
    this.timer = setInterval(() => void this.tick(), ELAPSED_REFRESH_MS);
  }

  /** Whole seconds recorded so far, pauses left out. */
  private recordedSeconds(): number {
    const running = this.pieceStartedAt === null ? 0 : performance.now() - this.pieceStartedAt;
    return Math.floor((this.recordedMs + running) / 1000);
  }

  /** The running piece has ended (paused or stopped): its length joins the recorded time. */
  private endPiece(): void {
    if (this.pieceStartedAt === null) return;
    this.recordedMs += performance.now() - this.pieceStartedAt;
    this.pieceStartedAt = null;
    this.set({ elapsed: this.recordedSeconds() });
  }

  private async tick(): Promise<void> {
    if (this.state.phase !== "recording") return;
    const elapsed = this.recordedSeconds();
    if (elapsed === this.state.elapsed) return;
    this.set({ elapsed });
    // the system monitor shows the time too: told once per new second
    void this.bridge.emitTo(WindowLabel.systemMonitor, "recording-time-update", elapsed);
    if (this.state.limit !== null && elapsed >= this.state.limit) await this.stop();
  }

  /** Stops the running piece and waits until its file is complete. */
  private async stopPiece(): Promise<void> {
    await this.bridge.invoke("stop_recording", {});
  }

  async pause(): Promise<void> {
    if (this.state.phase !== "recording") return;
    this.clearTimer();
    this.endPiece();
    this.set({ phase: "paused" });
    try {
      await this.stopPiece();
    } catch (e) {
      console.error("暂停录制失败:", errorText(e));
    }
    this.paused = true;
  }

  async resume(): Promise<void> {
    if (this.state.phase !== "paused") return;
    const p = this.params!;
    const format = formatOf(p);
    let pieces = this.state.pieces;
    if (pieces.length === 0) {
      // First resume: the pieces go into a folder named after the recording.
      await this.bridge.invoke("create_dir", { path: segmentFolder(p.outputPath) });
      const first = segmentPath(p.outputPath, 1, format);
      const source = finishedPath(this.currentPiece ?? firstPiecePath(p.outputPath), format);
      const copied = await this.bridge.invoke("copy_file", { source, target: first });
      if (!copied) throw new Error(`无法移动片段: ${source}`);
      await this.bridge.invoke("delete_file", { path: source });
      pieces = [first];
    }
    const next = segmentPath(p.outputPath, pieces.length + 1, format);
    if (!(await this.startPiece(next))) return;
    this.pieceStartedAt = performance.now();
    this.set({ phase: "recording", pieces: [...pieces, next] });
    this.startTicking();
  }

  async stop(): Promise<void> {
    if (!this.isActive) return;
    const wasCounting = this.state.phase === "countdown";
    const wasPaused = this.state.phase === "paused";
    this.clearTimer();
    this.endPiece();
    this.set({ phase: "stopping" });
    const p = this.params!;
    await this.bridge.emitTo(WindowLabel.screen, "screen-recorder://stop-recording", { recordingMode: p.recordingMode });
    if (this.penOpen) {
      await this.bridge.tryInvoke("hide_or_close_pen_window");
      this.penOpen = false;
    }
    if (wasCounting) {
      await this.restoreDesktop();
      this.set({ phase: "finished", result: null });
      return;
    }
    const format = formatOf(p);
    try {
      if (!this.paused) {
        await this.hideBorder();
        await this.stopPiece();
        await this.restoreDesktop();
        this.finish({ result: finishedPath(this.currentPiece!, format) });
        return;
      }
      if (!wasPaused) await this.stopPiece();
      await this.hideBorder();
      await this.restoreDesktop();
      const pieces = this.state.pieces.length > 0 ? this.state.pieces : [finishedPath(this.currentPiece!, format)];
      if (pieces.length === 1) {
        this.finish({ result: pieces[0] });
        return;
      }
      const keep = await this.hooks.askKeepPieces(pieces.length);
      const output = finishedPath(p.outputPath, format);
      await this.bridge.invoke("merge_video_segments", { segments: pieces, outputPath: output, outputFormat: format });
      if (!keep) {
        for (const piece of pieces) await this.bridge.tryInvoke("delete_file", { path: piece });
        // The folder made for the pieces goes too once nothing else is in it.
        await this.bridge.tryInvoke("remove_empty_dir", { path: segmentFolder(p.outputPath) });
      }
      this.finish({ result: output, keptPieces: keep });
    } catch (e) {
      this.set({ phase: "failed", error: errorText(e) });
    }
  }

  /** The stop has ended with a file; a failure of that file told meanwhile wins. */
  private finish(patch: Partial<SessionState>): void {
    const failure = this.lateFailure;
    this.lateFailure = null;
    if (failure !== null) this.set({ ...patch, phase: "failed", error: failure });
    else this.set({ ...patch, phase: "finished" });
  }

  /** A capture that could not start (or failed right after): handled once per recording. */
  async handleCaptureInitFailure(message: string): Promise<void> {
    if (this.failureHandled) return;
    this.failureHandled = true;
    this.clearTimer();
    this.set({ phase: "failed", error: message });
    await this.hideBorder();
    await this.restoreDesktop();
    await this.bridge.emitTo(WindowLabel.screen, "screen-recorder://capture-permission-denied", {
      recordingMode: this.params?.recordingMode ?? "screen",
      message,
    });
    await this.bridge.showMainWindow();
  }

  /**
   * The native side stopped the recording by itself: frames piled up ("buffer_full"), or the
   * file could take no more ("disk_full", "write_failed"). The finished file is shown with the
   * reason beside it.
   */
  async handleDegraded(reason = "buffer_full", message = ""): Promise<void> {
    if (!this.isActive) {
      // A stop that answered before the file was finished (the quick stop) learns afterwards
      // that the file could not be finished: the panel must not go on offering it as done.
      if (reason !== "buffer_full" && message !== "") {
        if (this.state.phase === "finished") this.set({ phase: "failed", error: message });
        else if (this.state.phase === "stopping") this.lateFailure = message;
      }
      return;
    }
    await this.stop();
    if (reason === "buffer_full") {
      await this.bridge.emitTo(WindowLabel.screen, "screen-recorder://degrade-resolution", null);
    } else if (message !== "" && this.state.phase === "finished") {
      this.set({ error: message });
    }
  }

  /** A failure of the file told while the stop was still under way, shown once it has ended. */
  private lateFailure: string | null = null;

  /** The capture broke down while recording. */
  async handleFatal(): Promise<void> {
    if (!this.isActive) return;
    await this.stop();
    await this.bridge.emitTo(WindowLabel.screen, "show-recording-fatal-error-dialog", null);
  }

  /** Runs a global shortcut's action on this recording; false when the action is not one of its own. */
  runShortcut(action: string): boolean {
    switch (action) {
      case "stop_recording":
      case "start_stop_recording":
        void this.stop();
        return true;
      case "pause_resume_recording":
        if (this.state.phase === "recording") void this.pause();
        else if (this.state.phase === "paused") void this.resume();
        return true;
      case "toggle_microphone":
        if (this.params?.captureMicrophone) void this.toggleMicrophone();
        return true;
      case "toggle_pen":
        void this.togglePen();
        return true;
      case "take_screenshot":
        void this.screenshot();
        return true;
      default:
        return false;
    }
  }

  penOpen = false;

  /** The last screenshot's path or failure text, for the bar to show. */
  lastScreenshot: { ok: boolean; text: string } | null = null;

  /** A screenshot of what is being recorded, into the sub-folder 截图 of the recording's folder. */
  async screenshot(): Promise<void> {
    const p = this.params;
    if (!p) return;
    const settings = loadRecordingSettings();
    const slash = p.outputPath.lastIndexOf("/");
    const outputDir = loadOutputDir() ?? (slash > 0 ? p.outputPath.slice(0, slash) : p.outputPath);
    try {
      const path = await this.bridge.invoke("capture_screenshot", {
        captureTarget: p.captureTarget,
        outputDir,
        format: settings.normal.screenshotFormat,
        playSound: settings.normal.screenshotSoundEnabled,
      });
      this.lastScreenshot = { ok: true, text: path };
    } catch (e) {
      this.lastScreenshot = { ok: false, text: errorText(e) };
    }
  }

  async togglePen(): Promise<void> {
    if (this.penOpen) {
      await this.bridge.tryInvoke("hide_or_close_pen_window");
      this.penOpen = false;
    } else if ((await this.bridge.tryInvoke("create_or_show_pen_window")) !== undefined) {
      this.penOpen = true;
    }
    this.hooks.onChange(this.state);
  }

  async toggleMicrophone(): Promise<void> {
    const muted = !this.state.micMuted;
    const r = await this.bridge.tryInvoke(muted ? "stop_microphone_capture" : "start_microphone_capture");
    if (r !== undefined) this.set({ micMuted: muted });
  }

  private async hideBorder(): Promise<void> {
    if (!this.borderShown) return;
    this.borderShown = false;
    await this.bridge.tryInvoke("hide_recording_area_border");
  }

  private async restoreDesktop(): Promise<void> {
    if (this.iconsHidden) {
      this.iconsHidden = false;
      await this.bridge.tryInvoke("show_desktop_icons");
    }
    if (this.taskbarHidden) {
      this.taskbarHidden = false;
      await this.bridge.tryInvoke("show_taskbar");
    }
  }

  dispose(): void {
    this.clearTimer();
  }
}
