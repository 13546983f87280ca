// Scheduled recordings: two scheduler tasks per recording (start and stop), their checks, and
// the pairing of stored tasks for the list of the scheduling dialog.
import type { TaskConfig, TaskInfo, TaskSchedule } from "../ipc/types";

export const START_COMMAND = "show_recording_toolbar_window";
export const STOP_COMMAND = "stop_recording_with_id";

export type AfterRecordingAction = "none" | "shutdown" | "sleep" | "close_app";

export const AFTER_RECORDING_LABELS: Record<AfterRecordingAction, string> = {
  none: "无操作",
  shutdown: "关机",
  sleep: "锁屏",
  close_app: "关闭软件",
};

/** Minutes a daily recording lasts unless the user says otherwise. */
export const DEFAULT_DAILY_DURATION_MIN = 30;
/** A day, the longest scheduled recording. */
export const MAX_DURATION_MIN = 1440;
/** Each existing task's end counts this much later when testing for overlaps (the stop takes time). */
const OVERLAP_MARGIN_MS = 60_000;

export type ScheduleRequest =
  | {
      kind: "once";
      name: string;
      /** local start, Unix ms */
      startMs: number;
      /** either an end (Unix ms) or a duration in minutes */
      endMs?: number | null;
      durationMin?: number | null;
      afterRecordingAction?: AfterRecordingAction;
    }
  | {
      kind: "daily";
      name: string;
      hour: number;
      minute: number;
      durationMin?: number | null;
      afterRecordingAction?: AfterRecordingAction;
    };

export interface TaskPair {
  recordingId: string;
  name: string;
  start: TaskInfo | null;
  stop: TaskInfo | null;
}

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

export function newRecordingId(nowMs: number, random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 9; i++) tail += BASE36[Math.floor(random() * 36) % 36];
  return `scheduled_${nowMs}_${tail}`;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

function isWhole(n: unknown): n is number {
  return typeof n === "number" && Number.isInteger(n);
}

function durationError(d: unknown): string | null {
  if (!isWhole(d) || d < 1) return "请输入有效的录制时长";
  if (d > MAX_DURATION_MIN) return "录制时长不能超过24小时";
  return null;
}

/** One-time interval [start, end] of a stored task pair, or null when it is not one-time. */
function onceInterval(pair: TaskPair): [number, number] | null {
  const s = pair.start?.config.schedule;
  const e = pair.stop?.config.schedule;
  if (s?.type !== "dateTime") return null;
  const end = e?.type === "dateTime" ? e.timestamp_ms : s.timestamp_ms;
  return [s.timestamp_ms, end];
}

export type BuildResult = { ok: true; recordingId: string; tasks: [TaskConfig, TaskConfig] } | { ok: false; error: string };

/** Checks a request and builds its two tasks. */
export function buildScheduledTasks(
  req: ScheduleRequest,
  existing: TaskInfo[],
  nowMs: number,
  random: () => number = Math.random,
): BuildResult {
  let startSchedule: TaskSchedule;
  let stopSchedule: TaskSchedule;
  if (req.kind === "daily") {
    if (!isWhole(req.hour) || req.hour < 0 || req.hour > 23) return { ok: false, error: "请输入有效的小时（0-23）" };
    if (!isWhole(req.minute) || req.minute < 0 || req.minute > 59) return { ok: false, error: "请输入有效的分钟（0-59）" };
    const duration = req.durationMin ?? DEFAULT_DAILY_DURATION_MIN;
    const err = durationError(duration);
    if (err) return { ok: false, error: err };
    const startMin = req.hour * 60 + req.minute;
    const stopMin = (startMin + duration) % MAX_DURATION_MIN;
    startSchedule = { type: "daily", time: `${pad2(req.hour)}:${pad2(req.minute)}:00` };
    stopSchedule = { type: "daily", time: `${pad2(Math.floor(stopMin / 60))}:${pad2(stopMin % 60)}:00` };
  } else {
    if (!Number.isFinite(req.startMs)) return { ok: false, error: "请选择开始时间" };
    let endMs: number;
    if (req.endMs !== undefined && req.endMs !== null) {
      if (!Number.isFinite(req.endMs) || req.endMs <= req.startMs) return { ok: false, error: "请输入有效的录制时长" };
      const err = durationError(Math.floor((req.endMs - req.startMs) / 60_000));
      if (err) return { ok: false, error: err };
      endMs = req.endMs;
    } else {
      const err = durationError(req.durationMin);
      if (err) return { ok: false, error: err };
      endMs = req.startMs + req.durationMin! * 60_000;
    }
    for (const pair of pairTasks(existing)) {
      const iv = onceInterval(pair);
      if (!iv) continue;
      const [s, e] = iv;
      if (req.startMs <= e + OVERLAP_MARGIN_MS && s <= endMs + OVERLAP_MARGIN_MS) {
        return { ok: false, error: "该时间段与已有任务冲突，请选择其他时间" };
      }
    }
    startSchedule = { type: "dateTime", timestamp_ms: req.startMs };
    stopSchedule = { type: "dateTime", timestamp_ms: endMs };
  }
  const recordingId = newRecordingId(nowMs, random);
  const start: TaskConfig = {
    id: `scheduled_recording_start_${nowMs}`,
    name: req.name,
    description: "定时录制开始任务",
    schedule: startSchedule,
    command: START_COMMAND,
    params: { recordingId },
    maxRetries: 0,
    enabled: true,
  };
  const stop: TaskConfig = {
    id: `scheduled_recording_stop_${nowMs}`,
    name: req.name,
    description: "定时录制停止任务",
    schedule: stopSchedule,
    command: STOP_COMMAND,
    params: { recordingId, afterRecordingAction: req.afterRecordingAction ?? "none" },
    maxRetries: 0,
    enabled: true,
  };
  return { ok: true, recordingId, tasks: [start, stop] };
}

function recordingIdOf(t: TaskInfo): string | null {
  const p = t.config.params as { recordingId?: unknown } | null;
  return p && typeof p.recordingId === "string" ? p.recordingId : null;
}

/** The scheduled recordings among the stored tasks, paired by recording id, in list order. */
export function pairTasks(tasks: TaskInfo[]): TaskPair[] {
  const pairs = new Map<string, TaskPair>();
  for (const t of tasks) {
    const cmd = t.config.command;
    if (cmd !== START_COMMAND && cmd !== STOP_COMMAND) continue;
    const id = recordingIdOf(t);
    if (id === null) continue;
    let pair = pairs.get(id);
    if (!pair) {
      pair = { recordingId: id, name: t.config.name, start: null, stop: null };
      pairs.set(id, pair);
    }
    if (cmd === START_COMMAND) pair.start = t;
    else pair.stop = t;
  }
  return [...pairs.values()];
}

/** Ids of the tasks of a pair, for pausing, resuming or removing both. */
export function pairTaskIds(pair: TaskPair): string[] {
  return [pair.start?.config.id, pair.stop?.config.id].filter((x): x is string => typeof x === "string");
}

export function statusText(t: TaskInfo | null): string {
  if (!t) return "—";
  const s = t.status;
  if (typeof s === "object") return `失败: ${s.failed}`;
  return { pending: "等待中", running: "进行中", completed: "已完成", cancelled: "已取消" }[s];
}

/** The next run of a stored task in local time ("2025-03-14 09:30"), or "—" when it has none. */
export function nextRunText(t: TaskInfo | null): string {
  const ms = t?.nextExecution;
  if (typeof ms !== "number") return "—";
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function describeSchedule(s: TaskSchedule | undefined): string {
  if (!s) return "";
  switch (s.type) {
    case "dateTime": {
      const d = new Date(s.timestamp_ms);
      return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    }
    case "daily":
      return `每天 ${s.time.slice(0, 5)}`;
    default:
      return s.type;
  }
}
