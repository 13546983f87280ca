// The recorder page's live-room section: tasks that wait for a Bilibili or Kuaishou room to go
// live and record it, with their status, time, size and last error.
import { useCallback, useEffect, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import type { LiveRecordingTaskInfo, LiveStreamConfig } from "../ipc/types";
import { useEvent } from "./ui";

const STATUS_TEXT: Record<string, string> = {
  not_started: "未开始",
  monitoring: "等待开播",
  recording: "录制中",
  error: "出错",
};

function newId(): string {
  if (typeof crypto !== "undefined" && "randomUUID" in crypto) return crypto.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

export function formatSeconds(s: number): string {
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(h)}:${two(m)}:${two(sec)}`;
}

/** The task definition a page sends for a stored task. */
export function configOf(t: LiveRecordingTaskInfo): LiveStreamConfig {
  return {
    id: t.id,
    title: t.title,
    roomUrl: t.roomUrl,
    filename: t.filename,
    directory: t.directory,
    interval: t.interval,
    line: t.line,
    status: t.status,
    cookie: t.cookie,
    proxy: t.proxy,
    convertToMP4: t.convertToMP4,
    liveUrls: t.liveUrls,
  };
}

export function LiveRecordingSection() {
  const b = bridge();
  const [tasks, setTasks] = useState<LiveRecordingTaskInfo[]>([]);
  const [roomUrl, setRoomUrl] = useState("");
  const [title, setTitle] = useState("");
  const [directory, setDirectory] = useState("");
  const [cookie, setCookie] = useState("");
  const [convert, setConvert] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(async () => {
    const list = await b.tryInvoke("get_all_live_recording_tasks");
    if (list) setTasks([...list].sort((x, y) => x.title.localeCompare(y.title) || x.id.localeCompare(y.id)));
  }, [b]);

  useEffect(() => {
    void reload();
    void b.tryInvoke("get_default_save_directory").then((d) => {
      if (d) setDirectory((cur) => cur || d);
    });
  }, [b, reload]);

  const patch = (id: string, change: Partial<LiveRecordingTaskInfo>) =>
    setTasks((list) => list.map((t) => (t.id === id ? { ...t, ...change } : t)));
  useEvent("live-recording-status-change", (p) => patch(p.taskId, { status: p.status as LiveRecordingTaskInfo["status"] }));
  useEvent("live-recording-progress", (p) => patch(p.taskId, { recordingTime: p.time, fileSize: p.size }));
  useEvent("live-recording-error", (p) => patch(p.taskId, { status: "error", errorMessage: p.error }));

  const run = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const add = () =>
    run(async () => {
      const url = roomUrl.trim();
      if (!url) throw new Error("请输入直播间地址");
      if (!directory.trim()) throw new Error("请选择保存目录");
      const config: LiveStreamConfig = {
        id: newId(),
        title: title.trim() || url,
        roomUrl: url,
        filename: "{title}_{date}_{time}",
        directory: directory.trim(),
        interval: 30,
        line: 0,
        status: "not_started",
        cookie: cookie.trim() ? cookie.trim() : null,
        proxy: null,
        convertToMP4: convert,
      };
      await b.invoke("add_live_recording_task", { config });
      setRoomUrl("");
      setTitle("");
      setCookie("");
      await reload();
    });

  const start = (t: LiveRecordingTaskInfo) =>
    run(async () => {
      await b.invoke("start_live_recording_task", { config: configOf(t) });
      patch(t.id, { status: "monitoring", errorMessage: null });
    });
  const stop = (t: LiveRecordingTaskInfo) =>
    run(async () => {
      await b.invoke("stop_live_recording_task", { taskId: t.id });
      patch(t.id, { status: "not_started" });
    });
  const remove = (t: LiveRecordingTaskInfo) =>
    run(async () => {
      if (t.status !== "not_started") await b.tryInvoke("stop_live_recording_task", { taskId: t.id });
      await b.invoke("remove_live_recording_task", { taskId: t.id });
      await reload();
    });

  return (
    <section className="card live-recording" aria-label="直播录制">
      <h2>直播录制</h2>
      <div className="live-add">
        <input aria-label="直播间地址" placeholder="B站或快手直播间地址" value={roomUrl} onChange={(e) => setRoomUrl(e.target.value)} />
        <input aria-label="标题" placeholder="标题（可选）" value={title} onChange={(e) => setTitle(e.target.value)} />
        <input aria-label="保存目录" placeholder="保存目录" value={directory} onChange={(e) => setDirectory(e.target.value)} />
        <input aria-label="Cookie" placeholder="Cookie（可选）" type="password" value={cookie} onChange={(e) => setCookie(e.target.value)} />
        <label>
          <input type="checkbox" checked={convert} onChange={(e) => setConvert(e.target.checked)} /> 录制结束后转为 MP4
        </label>
        <button type="button" onClick={() => void add()}>
          添加任务
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert">
          {error}
        </div>
      ) : null}
      {tasks.length === 0 ? <div className="hint">暂无直播录制任务</div> : null}
      <ul className="live-tasks">
        {tasks.map((t) => (
          <li key={t.id} data-task={t.id}>
            <span className="live-title" title={t.roomUrl}>
              {t.title}
            </span>
            <span className="live-status">{STATUS_TEXT[t.status] ?? t.status}</span>
            {t.status === "recording" && t.recordingTime !== null ? (
              <span className="live-progress">
                {formatSeconds(t.recordingTime)} · {t.fileSize ?? "0 B"}
              </span>
            ) : null}
            {t.status === "error" && t.errorMessage ? <span className="error-text">{t.errorMessage}</span> : null}
            {t.status === "not_started" ? (
              <button type="button" onClick={() => void start(t)}>
                开始
              </button>
            ) : (
              <button type="button" onClick={() => void stop(t)}>
                停止
              </button>
            )}
            <button type="button" onClick={() => void remove(t)}>
              删除
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
