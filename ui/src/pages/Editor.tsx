// The editor (window "editor"): plays the video it was handed, keeps ranges on a timeline with
// the key frames, and exports them joined into one file.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import { useEvent } from "../components/ui";
import { OpenFolderButton } from "../components/OpenFolderButton";
import { EDITABLE_VIDEO_EXTENSIONS } from "../logic/recording";
import {
  ADVANCED_FIELDS,
  EXPORT_FORMATS,
  addRange,
  advancedSettings,
  defaultOutputPath,
  dirOf,
  exportArgs,
  formatTime,
  moveRange,
  nameOf,
  rangeProblem,
  removeRange,
  withFormat,
  type ExportFormat,
  type KeptRange,
} from "../logic/editor";
import type { AdvancedSettings } from "../ipc/commands";

type ExportState =
  | { phase: "idle" }
  | { phase: "running"; started: number }
  | { phase: "done"; path: string }
  | { phase: "failed"; error: string };

export function EditorComponent() {
  const b = bridge();
  const video = useRef<HTMLVideoElement>(null);
  const [path, setPath] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [fps, setFps] = useState<number | null>(null);
  const [keys, setKeys] = useState<number[]>([]);
  const [duration, setDuration] = useState(0);
  const [now, setNow] = useState(0);
  const [mark, setMark] = useState<number | null>(null);
  const [ranges, setRanges] = useState<KeptRange[]>([]);
  const [format, setFormat] = useState<ExportFormat>("mp4");
  const [output, setOutput] = useState("");
  const [showAdvanced, setShowAdvanced] = useState(false);
  const [fields, setFields] = useState<Partial<Record<keyof AdvancedSettings, string>>>({});
  const [exporting, setExporting] = useState<ExportState>({ phase: "idle" });
  const [tick, setTick] = useState(0);

  const open = useCallback(
    async (p: string) => {
      setPath(p);
      setUrl(null);
      setLoadError(null);
      setRanges([]);
      setMark(null);
      setDuration(0);
      setKeys([]);
      setFps(null);
      setExporting({ phase: "idle" });
      setOutput(defaultOutputPath(p, null, format));
      try {
        setUrl(await b.invoke("get_editor_video_url", { videoPath: p }));
      } catch (e) {
        setLoadError(errorText(e));
        return;
      }
      b.invoke("get_video_frame_rate", { videoPath: p }).then(setFps, (e) => setLoadError(errorText(e)));
      b.invoke("get_keyframe_timestamps", { videoPath: p }).then(setKeys, () => setKeys([]));
    },
    // the output name follows the format chosen when the video opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [b],
  );

  useEvent("editor://open-video", (p) => {
    if (p?.videoPath) void open(p.videoPath);
  });
  useEffect(() => {
    void b.tryInvoke("take_pending_editor_video").then((p) => {
      if (p) void open(p);
    });
  }, [b, open]);

  // Elapsed seconds while the export runs.
  useEffect(() => {
    if (exporting.phase !== "running") return;
    const t = setInterval(() => setTick((n) => n + 1), 500);
    return () => clearInterval(t);
  }, [exporting.phase]);

  const seek = (t: number) => {
    if (video.current) video.current.currentTime = Math.max(0, Math.min(t, duration));
  };
  const pickVideo = async () => {
    const p = await b.pickFile("打开视频", [{ name: "视频", extensions: EDITABLE_VIDEO_EXTENSIONS }]);
    if (p) void open(p);
  };
  const pickFolder = async () => {
    const dir = await b.pickFolder("选择导出位置");
    if (dir && path) setOutput(`${dir}/${nameOf(output || defaultOutputPath(path, null, format))}`);
  };
  const changeFormat = (f: ExportFormat) => {
    setFormat(f);
    if (output) setOutput(withFormat(output, f));
  };
  const keepMarked = () => {
    if (mark === null) {
      setRanges((r) => addRange(r, now, null, duration));
    } else {
      setRanges((r) => addRange(r, mark, now, duration));
      setMark(null);
    }
  };
  const problem = path ? rangeProblem(ranges, duration) : null;
  const runExport = async () => {
    if (!path || problem || !output) return;
    setExporting({ phase: "running", started: Date.now() });
    try {
      await b.invoke("trim_and_concat_video", exportArgs(path, ranges, output, fps, format, advancedSettings(fields)));
      setExporting({ phase: "done", path: output });
    } catch (e) {
      setExporting({ phase: "failed", error: errorText(e) });
    }
  };
  const pct = (t: number) => (duration > 0 ? `${(100 * t) / duration}%` : "0%");
  void tick;

  return (
    <div className="page editor-page">
      <header className="editor-head">
        <strong>视频编辑</strong>
        <span className="editor-file" title={path ?? ""}>
          {path ? nameOf(path) : "未打开视频"}
        </span>
        <span className="spacer" />
        {b.canPickFolder ? (
          <button type="button" onClick={() => void pickVideo()}>
            打开视频
          </button>
        ) : null}
        <button type="button" onClick={() => void b.tryInvoke("show_screen_window")}>
          返回录制
        </button>
      </header>
      {loadError ? (
        <div className="error-text" role="alert">
          {loadError}
        </div>
      ) : null}
      {url ? (
        <>
          <video
            id="editor-video"
            ref={video}
            src={url}
            controls
            preload="auto"
            onLoadedMetadata={(e) => setDuration(e.currentTarget.duration || 0)}
            onTimeUpdate={(e) => setNow(e.currentTarget.currentTime)}
            onError={() => setLoadError("视频无法播放（格式不受支持或文件已损坏）")}
          />
          <div className="editor-meta">
            <span>
              {formatTime(now)} / {formatTime(duration)}
            </span>
            {fps ? <span>{Math.round(fps * 100) / 100} FPS</span> : null}
            <span>{keys.length} 个关键帧</span>
          </div>
          <div
            className="timeline"
            role="slider"
            aria-label="时间轴"
            aria-valuemin={0}
            aria-valuemax={duration}
            aria-valuenow={now}
            tabIndex={0}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              seek(((e.clientX - r.left) / r.width) * duration);
            }}
          >
            {ranges.map((r) => (
              <div key={r.id} className="timeline-range" style={{ left: pct(r.start), width: pct(r.end - r.start) }} />
            ))}
            {keys.map((k, i) => (
              <div key={i} className="timeline-key" style={{ left: pct(k) }} title={`关键帧 ${formatTime(k)}`} />
            ))}
            {mark !== null ? <div className="timeline-mark" style={{ left: pct(mark) }} /> : null}
            <div className="timeline-head" style={{ left: pct(now) }} />
          </div>
          <div className="button-row">
            <button type="button" onClick={() => seek(keys.filter((k) => k < now - 0.01).pop() ?? 0)}>
              上一关键帧
            </button>
            <button type="button" onClick={() => setMark(now)}>
              {mark === null ? "标记起点" : `起点 ${formatTime(mark)}`}
            </button>
            <button type="button" id="add-range" className="primary" onClick={keepMarked} disabled={duration <= 0}>
              {mark === null ? "保留此后 5 秒" : "保留到此处"}
            </button>
            <button type="button" onClick={() => seek(keys.find((k) => k > now + 0.01) ?? duration)}>
              下一关键帧
            </button>
          </div>
          <table className="range-list" aria-label="保留的片段">
            <tbody>
              {ranges.map((r, i) => (
                <tr key={r.id}>
                  <td>片段 {i + 1}</td>
                  <td>
                    <input
                      type="number"
                      step={0.1}
                      min={0}
                      aria-label={`片段 ${i + 1} 开始`}
                      value={r.start}
                      onChange={(e) => setRanges((rs) => moveRange(rs, r.id, Number(e.target.value), r.end, duration))}
                    />
                  </td>
                  <td>
                    <input
                      type="number"
                      step={0.1}
                      min={0}
                      aria-label={`片段 ${i + 1} 结束`}
                      value={r.end}
                      onChange={(e) => setRanges((rs) => moveRange(rs, r.id, r.start, Number(e.target.value), duration))}
                    />
                  </td>
                  <td>
                    <button type="button" onClick={() => seek(r.start)}>
                      播放
                    </button>
                    <button type="button" onClick={() => setRanges((rs) => removeRange(rs, r.id))}>
                      删除
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <section className="export-box" aria-label="导出">
            <label>
              格式
              <select value={format} onChange={(e) => changeFormat(e.target.value as ExportFormat)}>
                {EXPORT_FORMATS.map((f) => (
                  <option key={f} value={f}>
                    {f.toUpperCase()}
                  </option>
                ))}
              </select>
            </label>
            <label className="grow">
              导出到
              <input id="export-path" value={output} onChange={(e) => setOutput(e.target.value)} />
            </label>
            {b.canPickFolder ? (
              <button type="button" onClick={() => void pickFolder()}>
                选择位置
              </button>
            ) : null}
            <button type="button" onClick={() => setShowAdvanced((v) => !v)} aria-expanded={showAdvanced}>
              高级设置
            </button>
            {showAdvanced ? (
              <div className="advanced-grid">
                {ADVANCED_FIELDS.map((f) => (
                  <label key={f.key}>
                    {f.label}
                    <input
                      placeholder={`保持原样（如 ${f.example}）`}
                      value={fields[f.key] ?? ""}
                      onChange={(e) => setFields((s) => ({ ...s, [f.key]: e.target.value }))}
                    />
                  </label>
                ))}
              </div>
            ) : null}
            {problem && ranges.length > 0 ? <div className="error-text">{problem}</div> : null}
            <button
              type="button"
              id="export-button"
              className="primary"
              disabled={problem !== null || exporting.phase === "running"}
              onClick={() => void runExport()}
            >
              导出
            </button>
            <div id="export-status" aria-live="polite">
              {exporting.phase === "running" ? (
                <span className="progress">
                  <span className="spinner" aria-hidden="true" /> 正在导出… {Math.floor((Date.now() - exporting.started) / 1000)} 秒
                </span>
              ) : null}
              {exporting.phase === "done" ? (
                <span>
                  导出完成：{exporting.path}
                  {b.canOpenPath ? (
                    <OpenFolderButton b={b} folder={dirOf(exporting.path)} label="打开所在文件夹" />
                  ) : null}
                </span>
              ) : null}
              {exporting.phase === "failed" ? <span className="error-text">导出失败：{exporting.error}</span> : null}
            </div>
          </section>
        </>
      ) : path && !loadError ? (
        <div className="hint">正在打开…</div>
      ) : !path ? (
        <div className="hint">录制完成后点“编辑”，或打开一个视频。</div>
      ) : null}
    </div>
  );
}
