// The pen: the drawing surface `pen-window` over a whole screen, and the bar of drawing tools
// `pen-toolbar` above it. The bar sends its choices to the surface; with the tool "鼠标穿透"
// chosen, clicks go through the surface to the programs beneath it.
import { useEffect, useRef, useState } from "react";
import { bridge } from "../ipc/bridge";
import type { EventName, EventPayload } from "../ipc/events";
import { useEvent } from "../components/ui";
import { PEN_COLORS, PEN_SIZES, PEN_TOOLS, drawShape, isPenTool, type PenTool, type Point, type Shape } from "../logic/pen";

export function PenWindowComponent() {
  const b = bridge();
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [tool, setTool] = useState<PenTool>("pen");
  const [color, setColor] = useState(PEN_COLORS[0]);
  const [size, setSize] = useState(PEN_SIZES[1]);
  const shapes = useRef<Shape[]>([]);
  const current = useRef<Shape | null>(null);
  const [count, setCount] = useState(0);

  const redraw = () => {
    const c = canvas.current;
    const ctx = c?.getContext?.("2d");
    if (!c || !ctx) return;
    ctx.clearRect(0, 0, c.width, c.height);
    for (const s of shapes.current) drawShape(ctx, s);
    if (current.current) drawShape(ctx, current.current);
  };

  useEffect(() => {
    const fit = () => {
      const c = canvas.current;
      if (!c) return;
      c.width = window.innerWidth;
      c.height = window.innerHeight;
      redraw();
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, []);

  useEvent("pen-window://tool-changed", (t) => isPenTool(t) && setTool(t));
  useEvent("pen-window://color-changed", (c) => typeof c === "string" && setColor(c));
  useEvent("pen-window://size-changed", (s) => typeof s === "number" && s > 0 && s <= 64 && setSize(s));
  useEvent("pen-window://clear-canvas", () => {
    shapes.current = [];
    setCount(0);
    redraw();
  });
  useEvent("pen-window://undo-last-stroke", () => {
    shapes.current = shapes.current.slice(0, -1);
    setCount(shapes.current.length);
    redraw();
  });

  const at = (e: React.PointerEvent): Point => ({ x: e.clientX, y: e.clientY });
  return (
    <canvas
      ref={canvas}
      className="pen-surface"
      data-shapes={count}
      onPointerDown={(e) => {
        if (tool === "click" || e.button !== 0) return;
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        current.current = { tool, color, size, points: [at(e)] };
        redraw();
      }}
      onPointerMove={(e) => {
        const s = current.current;
        if (!s) return;
        if (s.tool === "pen" || s.tool === "highlighter") s.points.push(at(e));
        else s.points = [s.points[0], at(e)];
        redraw();
      }}
      onPointerUp={() => {
        const s = current.current;
        if (!s) return;
        current.current = null;
        shapes.current = [...shapes.current, s];
        setCount(shapes.current.length);
        redraw();
        void b.tryInvoke("ensure_pen_toolbar_on_top");
      }}
    />
  );
}

export function PenToolbarComponent() {
  const b = bridge();
  const [tool, setTool] = useState<PenTool>("pen");
  const [color, setColor] = useState(PEN_COLORS[0]);
  const [size, setSize] = useState(PEN_SIZES[1]);

  // Straight to the surface; through the native side when that fails.
  const send = async <E extends EventName>(event: E, payload: EventPayload<E>) => {
    try {
      await b.emitTo("pen-window", event, payload);
    } catch {
      await b.tryInvoke("emit_to_pen_window", { event, payload: JSON.stringify(payload) });
    }
  };
  const chooseTool = async (t: PenTool) => {
    setTool(t);
    await send("pen-window://tool-changed", t);
    await b.tryInvoke("set_pen_window_click_through", { enable: t === "click" });
    await b.tryInvoke("ensure_pen_toolbar_on_top");
  };
  const undo = () => void send("pen-window://undo-last-stroke", null);
  const clear = () => void send("pen-window://clear-canvas", null);
  const close = async () => {
    await b.emitTo("recording-toolbar", "pen-toolbar://pen-closed", null);
    await b.tryInvoke("hide_or_close_pen_window");
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z") return undo();
      if (e.key === "Delete") return clear();
      if (e.key === "Escape") return void close();
      const t = PEN_TOOLS.find((x) => x.key === e.key.toUpperCase());
      if (t && !e.ctrlKey && !e.altKey) void chooseTool(t.tool);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  return (
    <div className="pen-toolbar" role="toolbar" aria-label="画笔工具栏">
      {PEN_TOOLS.map((t) => (
        <button
          key={t.tool}
          type="button"
          className={tool === t.tool ? "pen-btn active" : "pen-btn"}
          aria-pressed={tool === t.tool}
          title={`${t.label} (${t.key})`}
          onClick={() => void chooseTool(t.tool)}
        >
          {t.label}
        </button>
      ))}
      {PEN_COLORS.map((c) => (
        <button
          key={c}
          type="button"
          className={color === c ? "pen-color active" : "pen-color"}
          aria-label={`颜色 ${c}`}
          style={{ background: c }}
          onClick={() => {
            setColor(c);
            void send("pen-window://color-changed", c);
          }}
        />
      ))}
      <select
        aria-label="粗细"
        value={size}
        onChange={(e) => {
          const n = Number(e.target.value);
          setSize(n);
          void send("pen-window://size-changed", n);
        }}
      >
        {PEN_SIZES.map((s) => (
          <option key={s} value={s}>
            {s}px
          </option>
        ))}
      </select>
      <button type="button" className="pen-btn" title="撤销 (Ctrl+Z)" onClick={undo}>
        撤销
      </button>
      <button type="button" className="pen-btn" title="清空 (Delete)" onClick={clear}>
        清空
      </button>
      <button type="button" className="pen-btn" title="关闭 (Esc)" aria-label="关闭画笔" onClick={() => void close()}>
        ×
      </button>
    </div>
  );
}
