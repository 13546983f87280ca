// The controls of a running recording: countdown, elapsed time, pause/resume, stop, and the
// export panel once the file is finished. Shown by the toolbar window (and by the recorder
// itself when this build has no toolbar window).
import { useEffect, useMemo, useRef, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import type { FileInfo, RecordingParams } from "../ipc/types";
import { formatElapsed, formatOf, isEditableVideo } from "../logic/recording";
import { loadRecordingSettings } from "../store/local";
import { RecordingSession, type SessionState } from "../logic/toolbar-session";
import { Dialog } from "./ui";

export interface SessionHandle {
  session: RecordingSession;
  state: SessionState;
  keepPiecesQuestion: number | null;
  answerKeepPieces: (keep: boolean) => void;
  /** A fresh session for the next recording. */
  reset: () => void;
}

export function useRecordingSession(): SessionHandle {
  const [state, setState] = useState<SessionState | null>(null);
  const [question, setQuestion] = useState<number | null>(null);
  const answer = useRef<((keep: boolean) => void) | null>(null);
  const [generation, setGeneration] = useState(0);
  const session = useMemo(
    () =>
      new RecordingSession(bridge(), {
        onChange: (s) => setState(s),
        askKeepPieces: (n) =>
          new Promise<boolean>((resolve) => {
            answer.current = resolve;
            setQuestion(n);
          }),
      }),
    // a new generation is a new session
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [generation],
  );
  useEffect(() => () => session.dispose(), [session]);
  return {
    session,
    state: state ?? session.state,
    keepPiecesQuestion: question,
    answerKeepPieces: (keep) => {
      setQuestion(null);
      answer.current?.(keep);
      answer.current = null;
    },
    reset: () => {
      setState(null);
      setGeneration((g) => g + 1);
    },
  };
}

/** The recording's figures as the toolbar shows them, e.g. "30FPS · MP4". */
function paramsText(p: RecordingParams): string {
  return `${p.recordingSettings.video.frame_rate}FPS · ${formatOf(p).toUpperCase()}`;
}

function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i >= 0 ? path.slice(i + 1) : path;
}

function dirName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i > 0 ? path.slice(0, i) : path;
}

function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(2)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(2)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export function ExportPanel({ path, keptPieces, onDone }: { path: string; keptPieces: boolean; onDone: () => void }) {
  const b = bridge();
  const [info, setInfo] = useState<FileInfo | null>(null);
  const [infoError, setInfoError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    b.invoke("get_file_info", { inputPath: path })
      .then((i) => !gone && setInfo(i))
      .catch((e) => !gone && setInfoError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [path, b]);
  return (
    <div className="export-panel" role="region" aria-label="录制完成">
      <div className="export-title">录制完成</div>
      <div className="export-file" title={path}>
        {baseName(path)}
      </div>
      <div className="export-meta">
        {info ? formatBytes(info.file_size) : infoError ? <span className="error-text">{infoError}</span> : null}
        {keptPieces ? <span> · 片段已保留</span> : null}
      </div>
      <div className="export-path" title={path}>
        {dirName(path)}
      </div>
      {openError ? <div className="error-text">{openError}</div> : null}
      <div className="button-row">
        {b.canOpenPath ? (
          <button
            type="button"
            onClick={() => {
              setOpenError(null);
              Promise.resolve(b.openPath(dirName(path))).catch((e) => setOpenError(`无法打开文件夹: ${errorText(e)}`));
            }}
          >
            打开文件夹
          </button>
        ) : null}
        {isEditableVideo(path) ? (
          <button type="button" onClick={() => void b.tryInvoke("open_editor", { videoPath: path })}>
            编辑
          </button>
        ) : null}
        <button type="button" className="primary" onClick={onDone} autoFocus>
          完成
        </button>
      </div>
    </div>
  );
}

export function SessionView({
  handle,
  onDone,
  compact,
  asDialog,
}: {
  handle: SessionHandle;
  onDone: () => void;
  compact?: boolean;
  /** Shows the finished file over the page instead of in place. */
  asDialog?: boolean;
}) {
  const { session, state } = handle;
  const [showParams] = useState(() => loadRecordingSettings().normal.recordingParams);
  const [busy, setBusy] = useState(false);
  const run = (f: () => Promise<void>) => async () => {
    if (busy) return;
    setBusy(true);
    try {
      await f();
    } catch (e) {
      console.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className={`session${compact ? " compact" : ""}`}>
      {state.phase === "countdown" ? (
        <div className="countdown" aria-live="assertive">
          <span className="count">{state.count}</span>
          <span className="hint">即将开始录制</span>
          <button type="button" onClick={run(() => session.stop())}>
            取消
          </button>
        </div>
      ) : null}
      {state.phase === "recording" || state.phase === "paused" || state.phase === "stopping" ? (
        <div className="session-bar">
          <span className={`rec-dot${state.phase === "recording" ? " live" : ""}`} aria-hidden="true" />
          <span className="elapsed" aria-live="off" aria-label="录制时长">
            {formatElapsed(state.elapsed)}
          </span>
          {state.limit !== null ? <span className="limit">/ {formatElapsed(state.limit)}</span> : null}
          {showParams && session.params ? <span className="params">{paramsText(session.params)}</span> : null}
          <span className="spacer" />
          {state.phase === "stopping" ? <span className="hint">正在保存…</span> : null}
          {state.phase === "recording" ? (
            <button type="button" onClick={run(() => session.pause())} disabled={busy} title="暂停">
              暂停
            </button>
          ) : null}
          {state.phase === "paused" ? (
            <button type="button" onClick={run(() => session.resume())} disabled={busy} title="继续">
              继续
            </button>
          ) : null}
          {session.params?.captureMicrophone ? (
            <button
              type="button"
              onClick={run(() => session.toggleMicrophone())}
              aria-pressed={state.micMuted}
              title={state.micMuted ? "打开麦克风" : "麦克风静音"}
            >
              {state.micMuted ? "开麦" : "静音"}
            </button>
          ) : null}
          <button type="button" onClick={run(() => session.togglePen())} aria-pressed={session.penOpen} title="画笔">
            画笔
          </button>
          {state.phase !== "stopping" ? (
            <button
              type="button"
              onClick={run(() => session.screenshot())}
              title={session.lastScreenshot ? (session.lastScreenshot.ok ? "截图已保存: " : "截图失败: ") + session.lastScreenshot.text : "截图"}
            >
              截图
            </button>
          ) : null}
          {state.phase !== "stopping" ? (
            <button type="button" className="danger" onClick={run(() => session.stop())} disabled={busy} title="停止录制">
              停止
            </button>
          ) : null}
        </div>
      ) : null}
      {state.phase === "finished" && state.result && state.error ? (
        <div className="session-bar" role="status">
          <span className="error-text">{state.error}</span>
        </div>
      ) : null}
      {state.phase === "finished" && state.result ? (
        asDialog ? (
          <div className="dialog-backdrop">
            <div className="dialog" role="dialog" aria-modal="true" aria-label="录制完成">
              <ExportPanel path={state.result} keptPieces={state.keptPieces} onDone={onDone} />
            </div>
          </div>
        ) : (
          <ExportPanel path={state.result} keptPieces={state.keptPieces} onDone={onDone} />
        )
      ) : null}
      {state.phase === "finished" && !state.result ? (
        <div className="session-bar">
          <span className="hint">已取消</span>
          <span className="spacer" />
          <button type="button" onClick={onDone}>
            关闭
          </button>
        </div>
      ) : null}
      {state.phase === "failed" ? (
        <div className="session-bar failed" role="alert">
          <span className="error-text">录制失败：{state.error}</span>
          <span className="spacer" />
          <button type="button" onClick={onDone}>
            关闭
          </button>
        </div>
      ) : null}
      {handle.keepPiecesQuestion !== null ? (
        <Dialog
          title="合并录制片段"
          actions={
            <>
              <button type="button" onClick={() => handle.answerKeepPieces(false)}>
                合并后删除片段
              </button>
              <button type="button" className="primary" onClick={() => handle.answerKeepPieces(true)}>
                合并并保留片段
              </button>
            </>
          }
        >
          本次录制共 {handle.keepPiecesQuestion} 个片段，将合并为一个文件。是否保留原始片段？
        </Dialog>
      ) : null}
    </div>
  );
}

export type { RecordingParams };
