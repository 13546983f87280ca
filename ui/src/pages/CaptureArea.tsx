// Rectangle selection over one screen (window "capture-area"): draw a rectangle, move it or
// drag its corners, confirm with Enter, a double click or its 确定 button, cancel with Escape, a
// right click or its 取消 button.
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { bridge } from "../ipc/bridge";
import { useEvent } from "../components/ui";
import { areaTarget, moved, resized, spanned, type CaptureScreenInfo, type Handle, type Rect } from "../logic/capture-area";

type Drag =
  | { kind: "draw"; ax: number; ay: number }
  | { kind: "move"; px: number; py: number; start: Rect }
  | { kind: "resize"; handle: Handle };

const HANDLES: Handle[] = ["nw", "ne", "sw", "se"];

/** Room the buttons under the rectangle take (they go above it, or inside, where none is left). */
const CONTROLS_HEIGHT = 44;

/** Whether the event comes from the page's buttons, which are not part of the drawing surface. */
const onControls = (e: Event) => e.target instanceof Element && e.target.closest(".capture-controls") !== null;

export function CaptureAreaComponent() {
  const b = bridge();
  const [info, setInfo] = useState<CaptureScreenInfo | null>(null);
  const [background, setBackground] = useState<string | null>(null);
  const [rect, setRect] = useState<Rect | null>(null);
  const drag = useRef<Drag | null>(null);
  const done = useRef(false);
  const page = () => ({ w: window.innerWidth, h: window.innerHeight });

  useEvent("capture-screen-info", (p) => {
    if (p && typeof p === "object") setInfo(p);
  });
  useEvent("capture-screen-background", (p) => {
    if (typeof p === "string") setBackground(p);
  });

  // The screen the window covers, also when the window's event came before the page listened.
  useEffect(() => {
    void b.emit("ravo-window://capture-area/state/pending", null);
    void (async () => {
      const s = await b.tryInvoke("get_selected_screen");
      if (s) {
        setInfo((cur) =>
          cur ?? {
            screen_id: s.id,
            screen_name: s.deviceName,
            position: { x: s.x, y: s.y },
            size: { width: s.width, height: s.height },
            scale_factor: s.dpi,
          },
        );
      }
    })();
  }, [b]);

  const close = useCallback(async () => {
    await b.tryInvoke("close_capture_area_window");
  }, [b]);

  const confirm = useCallback(async () => {
    if (done.current || !rect || !info) return;
    const { w, h } = page();
    const target = areaTarget(rect, w, h, info);
    if (!target) return;
    done.current = true;
    await b.emit("ravo-window://capture-area/selected", target);
    await close();
  }, [b, rect, info, close]);

  const cancel = useCallback(async () => {
    if (done.current) return;
    done.current = true;
    await close();
  }, [close]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Enter") void confirm();
      if (e.key === "Escape") void cancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [confirm, cancel]);

  // The whole window is the drawing surface: the handlers listen on the window itself, so a
  // press anywhere counts, whichever element the engine's hit test lands on.
  const rectRef = useRef<Rect | null>(null);
  rectRef.current = rect;
  useEffect(() => {
    const inside = (x: number, y: number) => {
      const r = rectRef.current;
      return r !== null && x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height;
    };
    const down = (e: PointerEvent) => {
      if (e.button === 2) {
        void cancel();
        return;
      }
      if (e.button !== 0 || onControls(e)) return;
      const r = rectRef.current;
      const handle = (e.target as HTMLElement | null)?.dataset?.handle as Handle | undefined;
      if (handle && r) drag.current = { kind: "resize", handle };
      else if (r && inside(e.clientX, e.clientY)) drag.current = { kind: "move", px: e.clientX, py: e.clientY, start: r };
      else {
        drag.current = { kind: "draw", ax: e.clientX, ay: e.clientY };
        setRect({ x: e.clientX, y: e.clientY, width: 0, height: 0 });
      }
    };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const { w, h } = page();
      if (d.kind === "draw") setRect(spanned(d.ax, d.ay, e.clientX, e.clientY, w, h));
      else if (d.kind === "move") setRect(moved(d.start, e.clientX - d.px, e.clientY - d.py, w, h));
      else if (rectRef.current) setRect(resized(rectRef.current, d.handle, e.clientX, e.clientY, w, h));
    };
    const up = () => {
      drag.current = null;
      setRect((r) => (r && (r.width < 2 || r.height < 2) ? null : r));
    };
    const dbl = (e: MouseEvent) => {
      if (!onControls(e)) void confirm();
    };
    const menu = (e: MouseEvent) => e.preventDefault();
    window.addEventListener("pointerdown", down);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("dblclick", dbl);
    window.addEventListener("contextmenu", menu);
    return () => {
      window.removeEventListener("pointerdown", down);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("dblclick", dbl);
      window.removeEventListener("contextmenu", menu);
    };
  }, [confirm, cancel]);

  const { w, h } = page();
  const target = rect && info ? areaTarget(rect, w, h, info) : null;
  // The buttons sit under the rectangle's right-hand end, above it near the bottom of the screen,
  // and in the middle at the top while nothing is drawn.
  const controlsAt = (): CSSProperties => {
    if (!rect) return { left: "50%", top: 24, transform: "translateX(-50%)" };
    const below = rect.y + rect.height + 8;
    const top = below + CONTROLS_HEIGHT <= h ? below : rect.y >= CONTROLS_HEIGHT + 8 ? rect.y - CONTROLS_HEIGHT - 8 : rect.y + 8;
    return { right: Math.max(w - (rect.x + rect.width), 8), top };
  };
  return (
    <div
      className="capture-area-page"
      data-testid="capture-area"
      style={background ? { backgroundImage: `url(${background})`, backgroundSize: "100% 100%" } : undefined}
    >
      {rect ? (
        <div className="capture-rect" style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }}>
          {target && target.variant === "area" ? (
            <span className="capture-size">
              {target.bounds.width} × {target.bounds.height}
            </span>
          ) : null}
          {HANDLES.map((hd) => (
            <i key={hd} className={`capture-handle ${hd}`} data-handle={hd} />
          ))}
        </div>
      ) : null}
      <div className="capture-controls" style={controlsAt()}>
        {rect ? null : <span className="capture-hint">拖动鼠标选择录制区域，回车或双击确认，Esc 或右键取消</span>}
        <button type="button" className="primary" disabled={!target} onClick={() => void confirm()}>
          确定
        </button>
        <button type="button" onClick={() => void cancel()}>
          取消
        </button>
      </div>
    </div>
  );
}
