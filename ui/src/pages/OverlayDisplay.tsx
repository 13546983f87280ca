// The text and image overlays (`text-display-{id}`, `image-display-{id}`): frameless windows above
// every other one that show a text or a picture the recorder stored under the id in the query
// `displayId`. The entry is read once and removed. The overlay is moved by dragging it and
// resized from its corner; its close button closes the window.
import { useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { useLocation } from "react-router-dom";
import { bridge } from "../ipc/bridge";
import {
  imageOverlayKey,
  parseImageOverlay,
  parseTextOverlay,
  takeStored,
  textOverlayKey,
  type ImageOverlayInfo,
  type TextOverlayConfig,
} from "../logic/overlay";

function useDisplayId(): string {
  const { search } = useLocation();
  return new URLSearchParams(search).get("displayId") ?? "";
}

type Drag = { mode: "move" | "resize"; sx: number; sy: number; x: number; y: number; w: number; h: number };

function OverlayFrame({ label, children }: { label: string; children: ReactNode }) {
  const b = bridge();
  const drag = useRef<Drag | null>(null);
  const start = (mode: Drag["mode"]) => async (e: ReactPointerEvent<HTMLElement>) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    const { screenX: sx, screenY: sy } = e;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    const g = await b.windowGeometry();
    if (g) drag.current = { mode, sx, sy, x: g.x, y: g.y, w: g.width, h: g.height };
  };
  const move = (e: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.screenX - d.sx;
    const dy = e.screenY - d.sy;
    if (d.mode === "move") void b.moveWindow(d.x + dx, d.y + dy);
    else void b.resizeWindow(Math.max(10, d.w + dx), Math.max(10, d.h + dy));
  };
  // Moves and releases on the corner bubble up here.
  const end = () => {
    drag.current = null;
  };
  return (
    <div className="overlay-display" aria-label={label} onPointerDown={start("move")} onPointerMove={move} onPointerUp={end}>
      {children}
      <button
        type="button"
        className="overlay-close"
        aria-label="关闭"
        title="关闭"
        onPointerDown={(e) => e.stopPropagation()}
        onClick={() => void b.closeWindow()}
      >
        ×
      </button>
      <span className="overlay-grip" aria-label="调整大小" onPointerDown={start("resize")} />
    </div>
  );
}

export function TextDisplayComponent() {
  const id = useDisplayId();
  const [config] = useState<TextOverlayConfig | null>(() => (id ? parseTextOverlay(takeStored(textOverlayKey(id))) : null));
  return (
    <OverlayFrame label="文字水印">
      {config ? (
        <div
          className="overlay-text"
          style={{ color: config.color, fontSize: `${config.fontSize}px`, opacity: config.opacity, whiteSpace: "pre-wrap" }}
        >
          {config.text}
        </div>
      ) : (
        <div className="overlay-missing" role="alert">
          没有找到水印文字
        </div>
      )}
    </OverlayFrame>
  );
}

export function ImageDisplayComponent() {
  const id = useDisplayId();
  const [info] = useState<ImageOverlayInfo | null>(() => (id ? parseImageOverlay(takeStored(imageOverlayKey(id))) : null));
  const [broken, setBroken] = useState(false);
  return (
    <OverlayFrame label="图片水印">
      {info && !broken ? (
        <img
          className="overlay-image"
          src={info.dataUrl}
          alt={info.name}
          draggable={false}
          style={{ opacity: info.opacity }}
          onError={() => setBroken(true)}
        />
      ) : (
        <div className="overlay-missing" role="alert">
          {broken ? "图片无法显示" : "没有找到水印图片"}
        </div>
      )}
    </OverlayFrame>
  );
}
