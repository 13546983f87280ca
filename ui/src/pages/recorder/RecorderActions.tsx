// The recorder's actions: the start of a recording (or why it cannot start), the screenshot, and
// the scheduling and repair dialogs.
export function RecorderActions({
  canRecord,
  recording,
  startError,
  onStart,
  onScreenshot,
  onSchedule,
  onRepair,
}: {
  canRecord: boolean;
  recording: boolean;
  startError: string | null;
  onStart: () => void;
  onScreenshot: () => void;
  onSchedule: () => void;
  onRepair: () => void;
}) {
  return (
    <div className="actions">
      {startError ? (
        <div className="error-text" role="alert">
          {startError}
        </div>
      ) : null}
      {canRecord ? (
        <button type="button" className="start-button" onClick={onStart} disabled={recording}>
          {recording ? "录制中…" : "开始录制"}
        </button>
      ) : (
        <div className="hint">录制功能尚未就绪</div>
      )}
      <div className="button-row">
        <button type="button" onClick={onScreenshot}>
          截图
        </button>
        <button type="button" onClick={onSchedule}>
          定时录制
        </button>
        <button type="button" onClick={onRepair}>
          修复视频
        </button>
      </div>
    </div>
  );
}
