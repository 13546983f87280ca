// The drawing surface's model: finished shapes, drawn again in order onto a canvas.
export type PenTool = "pen" | "highlighter" | "line" | "arrow" | "rectangle" | "ellipse" | "click";

export const PEN_TOOLS: { tool: PenTool; label: string; key: string }[] = [
  { tool: "pen", label: "画笔", key: "P" },
  { tool: "highlighter", label: "荧光笔", key: "H" },
  { tool: "line", label: "直线", key: "L" },
  { tool: "arrow", label: "箭头", key: "A" },
  { tool: "rectangle", label: "矩形", key: "R" },
  { tool: "ellipse", label: "椭圆", key: "E" },
  { tool: "click", label: "鼠标穿透", key: "M" },
];
export const PEN_COLORS = ["#ff3b30", "#ffcc00", "#34c759", "#007aff", "#000000", "#ffffff"];
export const PEN_SIZES = [2, 4, 8, 16];

export interface Point {
  x: number;
  y: number;
}
export interface Shape {
  tool: Exclude<PenTool, "click">;
  color: string;
  size: number;
  points: Point[];
}

export const isPenTool = (v: unknown): v is PenTool => PEN_TOOLS.some((t) => t.tool === v);

export function drawShape(ctx: CanvasRenderingContext2D, s: Shape): void {
  const pts = s.points;
  if (pts.length === 0) return;
  ctx.save();
  ctx.strokeStyle = s.color;
  ctx.fillStyle = s.color;
  ctx.lineWidth = s.tool === "highlighter" ? s.size * 3 : s.size;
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
