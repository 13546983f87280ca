// The scheduling dialog of the recorder: create, list, pause, resume and remove scheduled recordings.
import { useCallback, useEffect, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import type { TaskInfo } from "../ipc/types";
import {
  AFTER_RECORDING_LABELS,
  buildScheduledTasks,
  DEFAULT_DAILY_DURATION_MIN,
  describeSchedule,
  nextRunText,
  pairTaskIds,
  pairTasks,
  statusText,
  type AfterRecordingAction,
  type ScheduleRequest,
} from "../logic/schedule";
import { Dialog, Segmented } from "../components/ui";

function localInputValue(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function ScheduleDialog({ onClose }: { onClose: () => void }) {
  const b = bridge();
  const [tasks, setTasks] = useState<TaskInfo[]>([]);
  const [kind, setKind] = useState<"once" | "daily">("once");
  const [name, setName] = useState("定时录制");
  const [start, setStart] = useState(() => localInputValue(Date.now() + 5 * 60_000));
  const [hour, setHour] = useState("9");
  const [minute, setMinute] = useState("0");
  const [duration, setDuration] = useState(String(DEFAULT_DAILY_DURATION_MIN));
  const [after, setAfter] = useState<AfterRecordingAction>("none");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    try {
      setTasks(await b.invoke("scheduler_get_all_tasks"));
    } catch (e) {
      setError(errorText(e));
    }
  }, [b]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const create = async () => {
    setError(null);
    const num = (s: string) => (s.trim() === "" ? NaN : Number(s));
    const req: ScheduleRequest =
      kind === "daily"
        ? { kind, name: name.trim() || "定时录制", hour: num(hour), minute: num(minute), durationMin: num(duration), afterRecordingAction: after }
        : { kind, name: name.trim() || "定时录制", startMs: new Date(start).getTime(), durationMin: num(duration), afterRecordingAction: after };
    setBusy(true);
    try {
      const existing = await b.invoke("scheduler_get_all_tasks");
      const r = buildScheduledTasks(req, existing, Date.now());
      if (!r.ok) {
        setError(r.error);
        return;
      }
      for (const config of r.tasks) await b.invoke("scheduler_add_task", { config });
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const forPair = async (ids: string[], cmd: "scheduler_pause_task" | "scheduler_resume_task" | "scheduler_remove_task") => {
    try {
      for (const taskId of ids) await b.invoke(cmd, { taskId });
    } catch (e) {
      setError(errorText(e));
    }
    await reload();
  };

  const pairs = pairTasks(tasks);

  return (
    <Dialog title="定时录制" onClose={onClose} actions={<button type="button" onClick={onClose}>关闭</button>}>
      <div className="schedule-form">
        <Segmented
          label="重复"
          value={kind}
          options={[
            { value: "once", label: "单次" },
            { value: "daily", label: "每天" },
          ]}
          onChange={setKind}
        />
        <label>
          名称
          <input value={name} onChange={(e) => setName(e.target.value)} maxLength={40} />
        </label>
        {kind === "once" ? (
          <label>
            开始时间
            <input type="datetime-local" value={start} onChange={(e) => setStart(e.target.value)} />
          </label>
        ) : (
          <div className="inline-fields">
            <label>
              时
              <input inputMode="numeric" value={hour} onChange={(e) => setHour(e.target.value)} aria-label="小时" />
            </label>
            <label>
              分
              <input inputMode="numeric" value={minute} onChange={(e) => setMinute(e.target.value)} aria-label="分钟" />
            </label>
          </div>
        )}
        <label>
          录制时长（分钟）
          <input inputMode="numeric" value={duration} onChange={(e) => setDuration(e.target.value)} />
        </label>
        <label>
          录制结束后
          <select value={after} onChange={(e) => setAfter(e.target.value as AfterRecordingAction)}>
            {Object.entries(AFTER_RECORDING_LABELS).map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        {error ? (
          <div className="error-text" role="alert">
            {error}
          </div>
        ) : null}
        <button type="button" className="primary" onClick={() => void create()} disabled={busy}>
          添加定时任务
        </button>
      </div>
      <ul className="task-list" aria-label="定时任务">
        {pairs.length === 0 ? <li className="hint">暂无定时任务</li> : null}
        {pairs.map((p) => {
          const enabled = p.start?.config.enabled !== false;
          return (
            <li key={p.recordingId}>
              <div className="task-main">
                <span className="task-name">{p.name}</span>
                <span className="hint">
                  {describeSchedule(p.start?.config.schedule)} → {describeSchedule(p.stop?.config.schedule)} · {statusText(p.start)}
                </span>
                <span className="hint task-next">
                  {enabled ? `下次开始: ${nextRunText(p.start)}` : "已暂停"}
                </span>
              </div>
              <button
                type="button"
                onClick={() => void forPair(pairTaskIds(p), enabled ? "scheduler_pause_task" : "scheduler_resume_task")}
              >
                {enabled ? "暂停" : "恢复"}
              </button>
              <button type="button" className="danger" onClick={() => void forPair(pairTaskIds(p), "scheduler_remove_task")}>
                删除
              </button>
            </li>
          );
        })}
      </ul>
    </Dialog>
  );
}
