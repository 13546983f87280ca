// The pen: the drawing surface `pen-window` over a whole screen, and the bar of drawing tools
// `pen-toolbar` above it. The bar sends its choices to the surface; with the tool "鼠标穿透"
// chosen, clicks go through the surface to the programs beneath it.
import { useEffect, useRef, useState } from "react";
import { bridge } from "../ipc/bridge";
import type { EventName, EventPayload } from "../ipc/events";
import { useEvent } from "../components/ui";
import {
  PEN_COLORS,
  PEN_SIZES,
  PEN_TOOLS,
  STROKE_STYLES,
  TEXT_FONTS,
  TEXT_FONT_SIZES,
  TEXT_LINE_HEIGHT,
  drawShape,
  isPenTool,
  isStrokeStyle,
  isTextFont,
  textCss,
  textFontSize,
  type PenTool,
  type Point,
  type Shape,
  type Stroke,
  type StrokeStyle,
} from "../logic/pen";
import { displayKey, isTypingTarget, loadPenShortcuts, penActionForKey, penKeyOf, type PenAction } from "../logic/pen-shortcuts";
import { PenShortcutModal } from "../components/PenShortcutModal";
import { StorageKey } from "../store/local";

export function PenWindowComponent() {
  const b = bridge();
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [tool, setTool] = useState<PenTool>("pen");
  const [color, setColor] = useState(PEN_COLORS[0]);
  const [size, setSize] = useState(PEN_SIZES[1]);
  const [style, setStyle] = useState<StrokeStyle>("solid");
  const [font, setFont] = useState(TEXT_FONTS[0].font);
  const [fontSize, setFontSize] = useState(TEXT_FONT_SIZES[1]);
  const shapes = useRef<Shape[]>([]);
  const current = useRef<Stroke | null>(null);
  const [count, setCount] = useState(0);
  const [shortcuts, setShortcuts] = useState(loadPenShortcuts);
  const [shortcutList, setShortcutList] = useState(false);
  const input = useRef<HTMLTextAreaElement | null>(null);
  // The text being typed, not yet part of the drawing (mirrored in a ref, so it is committed
  // once). It is finished by Enter, a click elsewhere or another tool; Esc drops it.
  const [editing, setEditingState] = useState<{ at: Point; text: string } | null>(null);
  const editingRef = useRef<{ at: Point; text: string } | null>(null);
  const setEditing = (e: { at: Point; text: string } | null) => {
    // With no text open the surface stops taking the keyboard again.
    if (!e && editingRef.current) void b.takeKeyboard(false);
    editingRef.current = e;
    setEditingState(e);
  };

  // To the bar; a failure is only logged.
  const tell = async <E extends EventName>(event: E, payload: EventPayload<E>) => {
    try {
      await b.emitTo("pen-toolbar", event, payload);
    } catch (e) {
      console.error(`${event} 发送失败:`, e);
    }
  };

  const redraw = () => {
    const c = canvas.current;
    const ctx = c?.getContext?.("2d");
    if (!c || !ctx) return;
    ctx.clearRect(0, 0, c.width, c.height);
    for (const s of shapes.current) drawShape(ctx, s);
    if (current.current) drawShape(ctx, current.current);
  };
  const add = (s: Shape) => {
    shapes.current = [...shapes.current, s];
    setCount(shapes.current.length);
    redraw();
    void b.tryInvoke("ensure_pen_toolbar_on_top");
  };
  // The typed text joins the drawing in the colour and font chosen when it is finished.
  const commitText = () => {
    const e = editingRef.current;
    if (!e) return;
    setEditing(null);
    if (e.text.trim() !== "") add({ tool: "text", color, font, fontSize, at: e.at, text: e.text });
  };

  const editingAt = editing ? `${editing.at.x},${editing.at.y}` : null;
  useEffect(() => {
    if (editingAt !== null) input.current?.focus();
  }, [editingAt]);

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

  useEvent("pen-window://tool-changed", (t) => {
    if (!isPenTool(t)) return;
    if (t !== "text") commitText();
    setTool(t);
  });
  useEvent("pen-window://color-changed", (c) => typeof c === "string" && setColor(c));
  useEvent("pen-window://size-changed", (s) => typeof s === "number" && s > 0 && s <= 64 && setSize(s));
  useEvent("pen-window://stroke-style-changed", (s) => isStrokeStyle(s) && setStyle(s));
  useEvent("pen-window://text-font-changed", (f) => isTextFont(f) && setFont(f));
  const followFontSize = (v: unknown) => {
    const n = textFontSize(v);
    if (n !== null) setFontSize(n);
  };
  useEvent("pen-window://text-font-size-changed", followFontSize);
  useEvent("pen-window://text-size-changed", followFontSize);
  useEvent("pen-window://clear-canvas", () => {
    setEditing(null);
    shapes.current = [];
    setCount(0);
    redraw();
  });
  // Undo first drops a text still being typed, then the last finished shape.
  useEvent("pen-window://undo-last-stroke", () => {
    if (editingRef.current) return setEditing(null);
    shapes.current = shapes.current.slice(0, -1);
    setCount(shapes.current.length);
    redraw();
  });

  useEvent("pen-toolbar://open-shortcut-modal", () => {
    commitText();
    setShortcuts(loadPenShortcuts());
    setShortcutList(true);
    // The list needs the keyboard, which the surface does not take by itself.
    void b.takeKeyboard(true).then(() => b.tryInvoke("ensure_pen_toolbar_on_top"));
  });

  // The surface holds the drawing shortcuts too; the bar runs what they stand for.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (shortcutList || editingRef.current || isTypingTarget(e.target)) return;
      const action = penActionForKey(shortcuts, e);
      if (!action) return;
      e.preventDefault();
      void tell("pen-window://do-shortcut", action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const at = (e: React.PointerEvent): Point => ({ x: e.clientX, y: e.clientY });
  const lines = editing ? editing.text.split("\n") : [];
  return (
    <>
      <canvas
        ref={canvas}
        className="pen-surface"
        data-shapes={count}
        style={tool === "text" ? { cursor: "text" } : undefined}
        // Keeps the keyboard in the text being typed.
        onMouseDown={(e) => e.preventDefault()}
        onContextMenu={(e) => {
          // A right click hands the mouse back to the programs beneath.
          e.preventDefault();
          if (tool !== "click") void tell("pen-window://switch-to-click", null);
        }}
        onPointerDown={(e) => {
          if (tool === "click" || e.button !== 0) return;
          if (tool === "text") {
            // A click elsewhere finishes the open text and starts a new one there.
            e.preventDefault();
            commitText();
            setEditing({ at: at(e), text: "" });
            // The surface does not take the keyboard by itself; typing needs it.
            // Taking it raises the surface; the bar goes back above it.
            void b.takeKeyboard(true).then(() => b.tryInvoke("ensure_pen_toolbar_on_top"));
            return;
          }
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
          current.current = { tool, color, size, style, points: [at(e)] };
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
          add(s);
        }}
      />
      {editing && (
        <textarea
          className="pen-text-input"
          aria-label="输入文字"
          ref={input}
          value={editing.text}
          rows={lines.length}
          cols={Math.max(4, ...lines.map((l) => l.length + 1))}
          style={{
            left: editing.at.x,
            top: editing.at.y,
            color,
            font: textCss(font, fontSize),
            lineHeight: TEXT_LINE_HEIGHT,
          }}
          onChange={(e) => setEditing({ at: editing.at, text: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              commitText();
            } else if (e.key === "Escape") {
              e.preventDefault();
              setEditing(null);
            }
          }}
        />
      )}
      {shortcutList ? (
        <PenShortcutModal
          list={shortcuts}
          onChange={(next) => {
            setShortcuts(next);
            void tell("pen-window://shortcuts-updated", null);
          }}
          onClose={() => {
            setShortcutList(false);
            void b.takeKeyboard(false);
            void tell("pen-window://shortcut-modal-closed", null);
          }}
        />
      ) : null}
    </>
  );
}

// One of the bar's drop-down settings: picking an option hands its value (of the option's own
// type, not the select's text) to `onPick`.
function BarChoice<T extends string | number>({
  label,
  value,
  options,
  onPick,
}: {
  label: string;
  value: T;
  options: readonly { value: T; label: string }[];
  onPick: (value: T) => void;
}) {
  return (
    <select
      aria-label={label}
      value={value}
      onChange={(e) => {
        const picked = options.find((o) => String(o.value) === e.target.value);
        if (picked) onPick(picked.value);
      }}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function PenToolbarComponent() {
  const b = bridge();
  const [tool, setTool] = useState<PenTool>("pen");
  const [color, setColor] = useState(PEN_COLORS[0]);
  const [size, setSize] = useState(PEN_SIZES[1]);
  const [style, setStyle] = useState<StrokeStyle>("solid");
  const [font, setFont] = useState(TEXT_FONTS[0].font);
  const [fontSize, setFontSize] = useState(TEXT_FONT_SIZES[1]);
  const [shortcuts, setShortcuts] = useState(loadPenShortcuts);
  const shortcutListOpen = useRef(false);
  const tip = (label: string, action: PenAction) => `${label} (${displayKey(penKeyOf(shortcuts, action))})`;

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
    // The shortcut list on the surface keeps the clicks until it is closed.
    if (!shortcutListOpen.current) await b.tryInvoke("set_pen_window_click_through", { enable: t === "click" });
    // A drawing tool brings the surface forward again (another program may have covered it).
    if (t !== "click") await b.tryInvoke("focus_pen_window");
    await b.tryInvoke("ensure_pen_toolbar_on_top");
  };
  const undo = () => void send("pen-window://undo-last-stroke", null);
  const clear = () => void send("pen-window://clear-canvas", null);
  const close = async () => {
    await b.emitTo("recording-toolbar", "pen-toolbar://pen-closed", null);
    await b.tryInvoke("hide_or_close_pen_window");
  };

  const run = (action: PenAction) => {
    if (isPenTool(action)) return void chooseTool(action);
    if (action === "undo") return undo();
    if (action === "clear") return clear();
    if (action === "close") return void close();
  };
  const openShortcutList = async () => {
    shortcutListOpen.current = true;
    await b.tryInvoke("set_pen_window_click_through", { enable: false });
    await send("pen-toolbar://open-shortcut-modal", null);
  };

  useEvent("pen-window://do-shortcut", (a) => typeof a === "string" && run(a));
  useEvent("pen-window://shortcuts-updated", () => setShortcuts(loadPenShortcuts()));
  // The surface's news can come before its stored list reaches this window's storage: the list
  // is read again when it does.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === StorageKey.penShortcutConfig) setShortcuts(loadPenShortcuts());
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  useEvent("pen-window://switch-to-click", () => void chooseTool("click"));
  useEvent("pen-window://shortcut-modal-closed", () => {
    shortcutListOpen.current = false;
    void (async () => {
      if (tool === "click") await b.tryInvoke("set_pen_window_click_through", { enable: true });
      // The keyboard comes back to the bar, whose shortcuts then work.
      await b.takeKeyboard(true);
      await b.tryInvoke("ensure_pen_toolbar_on_top");
    })();
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      const action = penActionForKey(shortcuts, e);
      if (!action) return;
      e.preventDefault();
      run(action);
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
          title={tip(t.label, t.tool)}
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
      {tool === "text" ? (
        <>
          <BarChoice
            label="字体"
            value={font}
            options={TEXT_FONTS.map((f) => ({ value: f.font, label: f.label }))}
            onPick={(v) => {
              setFont(v);
              void send("pen-window://text-font-changed", v);
            }}
          />
          <BarChoice
            label="字号"
            value={fontSize}
            options={TEXT_FONT_SIZES.map((n) => ({ value: n, label: `${n}px` }))}
            onPick={(v) => {
              setFontSize(v);
              void send("pen-window://text-font-size-changed", v);
            }}
          />
        </>
      ) : (
        <>
          <BarChoice
            label="粗细"
            value={size}
            options={PEN_SIZES.map((n) => ({ value: n, label: `${n}px` }))}
            onPick={(v) => {
              setSize(v);
              void send("pen-window://size-changed", v);
            }}
          />
          <BarChoice
            label="线型"
            value={style}
            options={STROKE_STYLES.map((s) => ({ value: s.style, label: s.label }))}
            onPick={(v) => {
              setStyle(v);
              void send("pen-window://stroke-style-changed", v);
            }}
          />
        </>
      )}
      <button type="button" className="pen-btn" title={tip("撤销", "undo")} onClick={undo}>
        撤销
      </button>
      <button type="button" className="pen-btn" title={tip("清空", "clear")} onClick={clear}>
        清空
      </button>
      <button type="button" className="pen-btn" title="快捷键" aria-label="快捷键设置" onClick={() => void openShortcutList()}>
        ⌨
      </button>
      <button type="button" className="pen-btn" title={tip("关闭", "close")} aria-label="关闭画笔" onClick={() => void close()}>
        ×
      </button>
    </div>
  );
}
