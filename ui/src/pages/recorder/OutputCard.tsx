// The recorder's "输出" card: the format (video or GIF), the output folder with its disk figures,
// and a line of the stored video settings.
import type { Bridge } from "../../ipc/bridge";
import type { CaptureKind } from "../../logic/recording";
import type { StoredRecordingSettings } from "../../store/local";
import { Segmented } from "../../components/ui";
import { OpenFolderButton } from "../../components/OpenFolderButton";
import type { useDiskFigures } from "./useDiskFigures";

export function qualityLabel(q: string): string {
  return { minimal: "高画质", social: "标准画质", web: "网络画质", potato: "低画质" }[q] ?? q;
}

export function OutputCard({
  b,
  kind,
  gif,
  setGif,
  settings,
  outputDir,
  chooseFolder,
  figures,
}: {
  b: Bridge;
  kind: CaptureKind;
  gif: boolean;
  setGif: (on: boolean) => void;
  settings: StoredRecordingSettings;
  outputDir: string | null;
  chooseFolder: () => Promise<void>;
  figures: Pick<ReturnType<typeof useDiskFigures>, "disk" | "estimate" | "diskError">;
}) {
  const { disk, estimate, diskError } = figures;
  return (
    <section className="card" aria-label="输出">
      {kind !== "audio" ? (
        <div className="row">
          <span className="row-label">格式</span>
          <Segmented
            label="格式"
            value={gif ? "gif" : "video"}
            options={[
              { value: "video", label: settings.video.format.toUpperCase() === "GIF" ? "MP4" : settings.video.format.toUpperCase() },
              { value: "gif", label: "GIF" },
            ]}
            onChange={(v) => setGif(v === "gif")}
          />
        </div>
      ) : null}
      <div className="row">
        <span className="row-label">保存位置</span>
        <div className="row-control">
          {b.canPickFolder ? (
            <button type="button" onClick={() => void chooseFolder()}>
              更改
            </button>
          ) : null}
          {b.canOpenPath && outputDir ? (
            <OpenFolderButton b={b} folder={outputDir} label="打开" />
          ) : null}
        </div>
      </div>
      <div className="path-line" title={outputDir ?? ""}>
        {outputDir ?? "未选择"}
      </div>
      <div className="disk" aria-live="polite">
        {disk ? (
          <>
            <div className="disk-bar" aria-hidden="true">
              <div className="disk-used" style={{ width: `${Math.min(100, disk.usage_percent)}%` }} />
            </div>
            <span>
              可用 {disk.available_formatted} / {disk.total_formatted}
              {estimate ? ` · 约可录制 ${estimate.duration_formatted}` : ""}
            </span>
          </>
        ) : diskError ? (
          <span className="error-text">{diskError}</span>
        ) : null}
      </div>
      <div className="hint">
        {settings.video.frameRate} FPS · {qualityLabel(settings.video.quality)}
        {settings.timer.enabled && !gif ? ` · 定时 ${settings.timer.duration} 分钟` : ""}
        {gif ? " · GIF 最长 30 秒" : ""}
      </div>
    </section>
  );
}
