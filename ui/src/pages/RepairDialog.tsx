// The recorder's MP4 repair: a damaged recording (损坏视频) and a good one of the same settings
// (参考视频) in, the repaired file beside the damaged one out.
import { useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import { Dialog } from "../components/ui";
import { OpenFolderButton } from "../components/OpenFolderButton";
import { dirOf } from "../logic/editor";

type RepairState = { phase: "idle" } | { phase: "running" } | { phase: "done"; path: string } | { phase: "failed"; error: string };

export function RepairDialog({ onClose }: { onClose: () => void }) {
  const b = bridge();
  const [broken, setBroken] = useState("");
  const [reference, setReference] = useState("");
  const [state, setState] = useState<RepairState>({ phase: "idle" });
  const pick = async (title: string, set: (p: string) => void) => {
    const p = await b.pickFile(title, [{ name: "MP4 视频", extensions: ["mp4", "MP4"] }]);
    if (p) set(p);
  };
  const run = async () => {
    setState({ phase: "running" });
    try {
      const path = await b.invoke("repair_mp4_untrunc", { brokenPath: broken.trim(), referencePath: reference.trim() });
      setState({ phase: "done", path });
    } catch (e) {
      setState({ phase: "failed", error: errorText(e) });
    }
  };
  const running = state.phase === "running";
  return (
    <Dialog
      title="修复视频"
      onClose={running ? undefined : onClose}
      actions={
        <>
          <button type="button" onClick={onClose} disabled={running}>
            关闭
          </button>
          <button type="button" className="primary" onClick={() => void run()} disabled={running || !broken.trim() || !reference.trim()}>
            开始修复
          </button>
        </>
      }
    >
      <p className="hint">录制中断（程序被关闭、断电）的 MP4 文件无法播放时，用一个相同设置录制的完好视频作参考来修复。原文件不会被修改。</p>
      <label className="file-row">
        损坏视频
        <input aria-label="损坏视频" value={broken} onChange={(e) => setBroken(e.target.value)} />
        {b.canPickFolder ? (
          <button type="button" onClick={() => void pick("选择损坏视频", setBroken)}>
            选择…
          </button>
        ) : null}
      </label>
      <label className="file-row">
        参考视频
        <input aria-label="参考视频" value={reference} onChange={(e) => setReference(e.target.value)} />
        {b.canPickFolder ? (
          <button type="button" onClick={() => void pick("选择参考视频", setReference)}>
            选择…
          </button>
        ) : null}
      </label>
      <div aria-live="polite">
        {running ? (
          <span className="progress">
            <span className="spinner" aria-hidden="true" /> 正在修复…
          </span>
        ) : null}
        {state.phase === "done" ? (
          <div>
            修复完成：{state.path}
            <div className="button-row">
              {b.canOpenPath ? (
                <OpenFolderButton b={b} folder={dirOf(state.path)} label="打开文件夹" />
              ) : null}
              <button type="button" onClick={() => void b.tryInvoke("open_editor", { videoPath: state.path })}>
                编辑
              </button>
            </div>
          </div>
        ) : null}
        {state.phase === "failed" ? <div className="error-text" style={{ whiteSpace: "pre-wrap" }}>修复失败：{state.error}</div> : null}
      </div>
    </Dialog>
  );
}
