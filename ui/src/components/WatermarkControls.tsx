// The recorder's text and image overlays: a text or a picture put on the screen in a window of
// its own, above every other one, so that the recording shows it.
import { useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import {
  FONT_SIZE_MAX,
  FONT_SIZE_MIN,
  imageFileError,
  imageOverlaySize,
  newOverlayId,
  openOverlay,
  textOverlayError,
  textOverlaySize,
} from "../logic/overlay";

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(new Error("无法读取所选文件"));
    r.readAsDataURL(file);
  });
}

/** The picture's own size; fails when the data is no picture the page can draw. */
function pictureSize(dataUrl: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => reject(new Error("所选文件不是可显示的图片"));
    img.src = dataUrl;
  });
}

export function WatermarkControls() {
  const b = bridge();
  const [text, setText] = useState("");
  const [color, setColor] = useState("#ffffff");
  const [fontSize, setFontSize] = useState(36);
  const [opacity, setOpacity] = useState(100);
  const [file, setFile] = useState<File | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (work: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const showText = () =>
    run(async () => {
      const bad = textOverlayError(text, fontSize);
      if (bad) throw new Error(bad);
      const size = textOverlaySize(text, fontSize);
      await openOverlay("text", newOverlayId(), { text, color, fontSize, opacity: opacity / 100, ...size }, (cmd, args) => b.invoke(cmd, args));
    });

  const showImage = () =>
    run(async () => {
      if (!file) throw new Error("请先选择图片");
      const bad = imageFileError(file);
      if (bad) throw new Error(bad);
      const dataUrl = await readAsDataUrl(file);
      const natural = await pictureSize(dataUrl);
      const size = imageOverlaySize(natural.width, natural.height);
      await openOverlay("image", newOverlayId(), { dataUrl, name: file.name, opacity: opacity / 100, ...size }, (cmd, args) =>
        b.invoke(cmd, args),
      );
    });

  return (
    <section className="card" aria-label="水印">
      <div className="row">
        <span className="row-label">文字水印</span>
        <textarea aria-label="水印文字" rows={2} value={text} onChange={(e) => setText(e.target.value)} />
      </div>
      <div className="row">
        <span className="row-label">颜色与字号</span>
        <input type="color" aria-label="文字颜色" value={color} onChange={(e) => setColor(e.target.value)} />
        <input
          type="number"
          aria-label="字号"
          min={FONT_SIZE_MIN}
          max={FONT_SIZE_MAX}
          value={fontSize}
          onChange={(e) => setFontSize(Number(e.target.value))}
        />
        <button type="button" disabled={busy} onClick={() => void showText()}>
          显示文字水印
        </button>
      </div>
      <div className="row">
        <span className="row-label">图片水印</span>
        <input type="file" aria-label="选择图片" accept="image/*" onChange={(e) => setFile(e.target.files?.[0] ?? null)} />
        <button type="button" disabled={busy} onClick={() => void showImage()}>
          显示图片水印
        </button>
      </div>
      <div className="row">
        <span className="row-label">不透明度</span>
        <input
          type="range"
          aria-label="水印不透明度"
          min={5}
          max={100}
          value={opacity}
          onChange={(e) => setOpacity(Number(e.target.value))}
        />
      </div>
      {error ? (
        <div className="error-text" role="alert">
          {error}
        </div>
      ) : null}
    </section>
  );
}
