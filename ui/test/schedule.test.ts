import { describe, expect, it } from "vitest";
import type { TaskConfig, TaskInfo } from "../src/ipc/types";
import { AFTER_RECORDING_LABELS, buildScheduledTasks, newRecordingId, nextRunText, pairTaskIds, pairTasks, type ScheduleRequest } from "../src/logic/schedule";

const NOW = 1_790_000_000_000;
const MIN = 60_000;
const fixedRandom = () => 0.5; // base-36 digit "i"

function info(config: TaskConfig): TaskInfo {
  return { config, status: "pending", executionCount: 0, lastExecution: null, nextExecution: null, createdAt: NOW };
}

function existingOnce(startMs: number, endMs: number, id = "scheduled_0_aaaaaaaaa"): TaskInfo[] {
  const r = buildScheduledTasks({ kind: "once", name: "旧任务", startMs, endMs }, [], 1, fixedRandom);
  if (!r.ok) throw new Error(r.error);
  return r.tasks.map((t) => info({ ...t, params: { ...(t.params as object), recordingId: id } }));
}

describe("scheduled recording tasks", () => {
  it("builds a start and a stop task for a one-time recording", () => {
    const r = buildScheduledTasks({ kind: "once", name: "周会", startMs: NOW + 10 * MIN, durationMin: 45, afterRecordingAction: "shutdown" }, [], NOW, fixedRandom);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.recordingId).toBe(`scheduled_${NOW}_iiiiiiiii`);
    expect(r.tasks).toEqual([
      {
        id: `scheduled_recording_start_${NOW}`,
        name: "周会",
        description: "定时录制开始任务",
        schedule: { type: "dateTime", timestamp_ms: NOW + 10 * MIN },
        command: "show_recording_toolbar_window",
        params: { recordingId: r.recordingId },
        maxRetries: 0,
        enabled: true,
      },
      {
        id: `scheduled_recording_stop_${NOW}`,
        name: "周会",
        description: "定时录制停止任务",
        schedule: { type: "dateTime", timestamp_ms: NOW + 55 * MIN },
        command: "stop_recording_with_id",
        params: { recordingId: r.recordingId, afterRecordingAction: "shutdown" },
        maxRetries: 0,
        enabled: true,
      },
    ]);
  });

  it("stops a one-time recording at the chosen end", () => {
    const r = buildScheduledTasks({ kind: "once", name: "n", startMs: NOW, endMs: NOW + 90 * MIN }, [], NOW, fixedRandom);
    expect(r.ok && r.tasks[1].schedule).toEqual({ type: "dateTime", timestamp_ms: NOW + 90 * MIN });
    expect(r.ok && r.tasks[1].params).toEqual({ recordingId: r.ok && r.recordingId, afterRecordingAction: "none" });
  });

  it.each([
    [9, 5, 30, "09:05:00", "09:35:00"],
    [23, 50, 30, "23:50:00", "00:20:00"],
    [22, 0, 1440, "22:00:00", "22:00:00"],
    [0, 0, undefined, "00:00:00", "00:30:00"],
  ])("daily at %i:%i for %s min starts %s and stops %s", (hour, minute, durationMin, start, stop) => {
    const r = buildScheduledTasks({ kind: "daily", name: "d", hour, minute, durationMin }, [], NOW, fixedRandom);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.tasks[0].schedule).toEqual({ type: "daily", time: start });
    expect(r.tasks[1].schedule).toEqual({ type: "daily", time: stop });
  });

  it.each<[string, ScheduleRequest, string]>([
    ["hour 24", { kind: "daily", name: "d", hour: 24, minute: 0 }, "请输入有效的小时（0-23）"],
    ["hour -1", { kind: "daily", name: "d", hour: -1, minute: 0 }, "请输入有效的小时（0-23）"],
    ["hour not a number", { kind: "daily", name: "d", hour: NaN, minute: 0 }, "请输入有效的小时（0-23）"],
    ["minute 60", { kind: "daily", name: "d", hour: 1, minute: 60 }, "请输入有效的分钟（0-59）"],
    ["duration 0", { kind: "daily", name: "d", hour: 1, minute: 0, durationMin: 0 }, "请输入有效的录制时长"],
    ["duration 1441", { kind: "daily", name: "d", hour: 1, minute: 0, durationMin: 1441 }, "录制时长不能超过24小时"],
    ["one-time without duration", { kind: "once", name: "o", startMs: NOW }, "请输入有效的录制时长"],
    ["one-time over a day", { kind: "once", name: "o", startMs: NOW, durationMin: 1441 }, "录制时长不能超过24小时"],
  ])("refuses %s", (_n, req, error) => {
    expect(buildScheduledTasks(req, [], NOW, fixedRandom)).toEqual({ ok: false, error });
  });

  it("accepts the limits 1 and 1440 minutes", () => {
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW, durationMin: 1 }, [], NOW).ok).toBe(true);
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW, durationMin: 1440 }, [], NOW).ok).toBe(true);
  });

  it("refuses a one-time recording that overlaps an existing one, ends widened by 60 s", () => {
    const existing = existingOnce(NOW + 60 * MIN, NOW + 120 * MIN);
    const conflict = { ok: false, error: "该时间段与已有任务冲突，请选择其他时间" };
    // inside
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW + 70 * MIN, durationMin: 10 }, existing, NOW)).toEqual(conflict);
    // starts within a minute after the existing end
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW + 120 * MIN + 59_000, durationMin: 10 }, existing, NOW)).toEqual(conflict);
    // ends within a minute before the existing start
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW, endMs: NOW + 59 * MIN + 30_000 }, existing, NOW)).toEqual(conflict);
    // clear of the margins
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW + 122 * MIN, durationMin: 10 }, existing, NOW).ok).toBe(true);
    expect(buildScheduledTasks({ kind: "once", name: "o", startMs: NOW, endMs: NOW + 58 * MIN }, existing, NOW).ok).toBe(true);
  });

  it("lets daily recordings through whatever one-time tasks exist", () => {
    const existing = existingOnce(NOW, NOW + 24 * 60 * MIN);
    expect(buildScheduledTasks({ kind: "daily", name: "d", hour: 8, minute: 0 }, existing, NOW).ok).toBe(true);
  });

  it("makes different recording ids of nine base-36 characters", () => {
    const a = newRecordingId(NOW);
    const b = newRecordingId(NOW);
    expect(a).toMatch(new RegExp(`^scheduled_${NOW}_[0-9a-z]{9}$`));
    expect(a).not.toBe(b);
  });
});

describe("task list of the scheduling dialog", () => {
  it("pairs start and stop tasks by recording id and leaves other tasks out", () => {
    const one = existingOnce(NOW, NOW + MIN, "scheduled_1_a");
    const two = existingOnce(NOW + 10 * MIN, NOW + 11 * MIN, "scheduled_2_b");
    const other = info({ id: "x", name: "other", description: null, schedule: { type: "once", delay_ms: 5 }, command: "capture_screenshot", params: { recordingId: "scheduled_1_a" }, maxRetries: 0, enabled: true });
    const pairs = pairTasks([two[1], one[0], other, two[0], one[1]]);
    expect(pairs.map((p) => [p.recordingId, p.start?.config.command, p.stop?.config.command])).toEqual([
      ["scheduled_2_b", "show_recording_toolbar_window", "stop_recording_with_id"],
      ["scheduled_1_a", "show_recording_toolbar_window", "stop_recording_with_id"],
    ]);
    expect(pairTaskIds(pairs[1])).toEqual([one[0].config.id, one[1].config.id]);
  });

  it("keeps a half pair whose partner is gone", () => {
    const [start] = existingOnce(NOW, NOW + MIN, "scheduled_3_c");
    const pairs = pairTasks([start]);
    expect(pairs).toHaveLength(1);
    expect(pairs[0].stop).toBeNull();
    expect(pairTaskIds(pairs[0])).toEqual([start.config.id]);
  });
});

describe("next run of a task", () => {
  it("is shown in local time, or as a dash when there is none", () => {
    const [start] = existingOnce(NOW, NOW + MIN, "scheduled_4_d");
    const at = new Date(2025, 2, 14, 9, 5, 30).getTime(); // local 2025-03-14 09:05:30
    expect(nextRunText({ ...start, nextExecution: at })).toBe("2025-03-14 09:05");
    expect(nextRunText({ ...start, nextExecution: null })).toBe("—");
    expect(nextRunText(null)).toBe("—");
  });
});

describe("actions after a scheduled recording", () => {
  it("are named after what they do on this system (the action \"sleep\" locks the screen)", () => {
    expect(AFTER_RECORDING_LABELS).toEqual({ none: "无操作", shutdown: "关机", sleep: "锁屏", close_app: "关闭软件" });
  });
});
