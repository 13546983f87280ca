// The drawing surface's model: finished shapes, drawn again in order onto a canvas.
export type PenTool = "pen" | "highlighter" | "line" | "arrow" | "rectangle" | "ellipse" | "text" | "click";

export const PEN_TOOLS: { tool: PenTool; label: string; key: string }[] = [
  { tool: "pen", label: "画笔", key: "P" },
  { tool: "highlighter", label: "荧光笔", key: "H" },
  { tool: "line", label: "直线", key: "L" },
  { tool: "arrow", label: "箭头", key: "A" },
  { tool: "rectangle", label: "矩形", key: "R" },
  { tool: "ellipse", label: "椭圆", key: "E" },
  { tool: "text", label: "文字", key: "T" },
  { tool: "click", label: "鼠标穿透", key: "M" },
];
export const PEN_COLORS = ["#ff3b30", "#ffcc00", "#34c759", "#007aff", "#000000", "#ffffff"];
export const PEN_SIZES = [2, 4, 8, 16];

// How a stroke's line is drawn: whole, in dashes, or in round dots.
export type StrokeStyle = "solid" | "dashed" | "dotted";
export const STROKE_STYLES: { style: StrokeStyle; label: string }[] = [
  { style: "solid", label: "实线" },
  { style: "dashed", label: "虚线" },
  { style: "dotted", label: "点线" },
];
export const isStrokeStyle = (v: unknown): v is StrokeStyle => STROKE_STYLES.some((s) => s.style === v);

// The dash pattern of a line `width` wide; dots are zero-length dashes drawn with round caps.
export function dashPattern(style: StrokeStyle, width: number): number[] {
  if (style === "dashed") return [width * 3, width * 2];
  if (style === "dotted") return [0, width * 2];
  return [];
}

// Text: the families the desktop always resolves, and the sizes the bar offers.
export const TEXT_FONTS: { font: string; label: string }[] = [
  { font: "sans-serif", label: "黑体" },
  { font: "serif", label: "宋体" },
  { font: "monospace", label: "等宽" },
];
export const TEXT_FONT_SIZES = [16, 24, 32, 48, 64, 96];
export const TEXT_FONT_SIZE_MIN = 8;
export const TEXT_FONT_SIZE_MAX = 200;
export const isTextFont = (v: unknown): v is string => TEXT_FONTS.some((f) => f.font === v);
// A font size from an event: a finite number, kept inside the limits; null when it is none.
export function textFontSize(v: unknown): number | null {
  if (typeof v !== "number" || !Number.isFinite(v)) return null;
  return Math.round(Math.min(TEXT_FONT_SIZE_MAX, Math.max(TEXT_FONT_SIZE_MIN, v)));
}
export const TEXT_LINE_HEIGHT = 1.25;
export const textCss = (font: string, size: number) => `${size}px ${font}`;

export interface Point {
  x: number;
  y: number;
}
export interface Stroke {
  tool: Exclude<PenTool, "click" | "text">;
  color: string;
  size: number;
  style: StrokeStyle;
  points: Point[];
}
// A committed text: its lines from the top-left corner `at`.
export interface TextShape {
  tool: "text";
  color: string;
  font: string;
  fontSize: number;
  at: Point;
  text: string;
}
export type Shape = Stroke | TextShape;

export const isPenTool = (v: unknown): v is PenTool => PEN_TOOLS.some((t) => t.tool === v);

function drawText(ctx: CanvasRenderingContext2D, s: TextShape): void {
  ctx.save();
  ctx.fillStyle = s.color;
  ctx.font = textCss(s.font, s.fontSize);
  ctx.textBaseline = "top";
  // Each line sits in the middle of its line box, as the typing field shows it.
  const line = s.fontSize * TEXT_LINE_HEIGHT;
  const lead = (line - s.fontSize) / 2;
  s.text.split("\n").forEach((t, i) => ctx.fillText(t, s.at.x, s.at.y + lead + i * line));
  ctx.restore();
}

export function drawShape(ctx: CanvasRenderingContext2D, s: Shape): void {
  if (s.tool === "text") return drawText(ctx, s);
  const pts = s.points;
  if (pts.length === 0) return;
  ctx.save();
  ctx.strokeStyle = s.color;
  ctx.fillStyle = s.color;
  ctx.lineWidth = s.tool === "highlighter" ? s.size * 3 : s.size;
  ctx.setLineDash(dashPattern(s.style, ctx.lineWidth));
  ctx.globalAlpha = s.tool === "highlighter" ? 0.4 : 1;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const a = pts[0];
  const b = pts[pts.length - 1];
  ctx.beginPath();
  if (s.tool === "pen" || s.tool === "highlighter") {
    ctx.moveTo(a.x, a.y);
    if (pts.length === 1) ctx.lineTo(a.x + 0.01, a.y);
    for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
  } else if (s.tool === "line" || s.tool === "arrow") {
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    if (s.tool === "arrow") {
      // The head is always whole, whatever the shaft's style.
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.beginPath();
      const angle = Math.atan2(b.y - a.y, b.x - a.x);
      const head = Math.max(10, s.size * 4);
      for (const side of [-1, 1]) {
        ctx.moveTo(b.x, b.y);
        ctx.lineTo(b.x - head * Math.cos(angle + (side * Math.PI) / 7), b.y - head * Math.sin(angle + (side * Math.PI) / 7));
      }
    }
  } else if (s.tool === "rectangle") {
    ctx.rect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y));
  } else if (s.tool === "ellipse") {
    ctx.ellipse((a.x + b.x) / 2, (a.y + b.y) / 2, Math.abs(b.x - a.x) / 2, Math.abs(b.y - a.y) / 2, 0, 0, 2 * Math.PI);
  }
  ctx.stroke();
  ctx.restore();
}
