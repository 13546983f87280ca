// Drawing of the click-show overlay's living items on its canvas. The part of the canvas drawn in
// one frame is kept; the next frame clears only that part (and an idle overlay stops its
// frames), so the page redraws a few small areas, not the screen.
import type { EffectState, TrailConfig } from "./effects";

const TWO_PI = Math.PI * 2;

export interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// The members of a 2D canvas context the overlay uses.
export type Context2D = Pick<
  CanvasRenderingContext2D,
  | "save"
  | "restore"
  | "beginPath"
  | "arc"
  | "fill"
  | "stroke"
  | "moveTo"
  | "lineTo"
  | "bezierCurveTo"
  | "clearRect"
  | "translate"
  | "scale"
  | "createLinearGradient"
  | "fillStyle"
  | "strokeStyle"
  | "lineWidth"
  | "lineCap"
  | "lineJoin"
  | "globalAlpha"
  | "shadowBlur"
  | "shadowColor"
>;

function withAlpha(color: string, alpha: number) {
  return color.replace("1)", alpha + ")");
}
function hexToRgba(color: string, alpha: number) {
  const h = color.slice(1, 7);
  return (
    "rgba(" +
    parseInt(h.slice(0, 2), 16) +
    ", " +
    parseInt(h.slice(2, 4), 16) +
    ", " +
    parseInt(h.slice(4, 6), 16) +
    ", " +
    alpha +
    ")"
  );
}

export interface Painter {
  // Clears what the last frame drew and draws the items as they are now.
  draw(state: EffectState, trail: TrailConfig | undefined): void;
  // What the last frame drew, or null when the canvas holds nothing of ours.
  lastBox(): Box | null;
}

export function createPainter(ctx: Context2D): Painter {
  let box: Box | null = null;
  let lastBox: Box | null = null;

  function grow(x: number, y: number, r: number) {
    const m = r + 16; // line widths, shadow blur and anti-aliasing
    if (!box) box = { x0: x - m, y0: y - m, x1: x + m, y1: y + m };
    else {
      box.x0 = Math.min(box.x0, x - m);
      box.y0 = Math.min(box.y0, y - m);
      box.x1 = Math.max(box.x1, x + m);
      box.y1 = Math.max(box.y1, y + m);
    }
  }
  function circle(x: number, y: number, r: number) {
    grow(x, y, 2 * Math.max(0, r));
    ctx.beginPath();
    ctx.arc(x, y, Math.max(0, r), 0, TWO_PI);
    ctx.fill();
  }
  function cross(x: number, y: number, half: number, width: number) {
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.moveTo(x - half, y);
    ctx.lineTo(x + half, y);
    ctx.moveTo(x, y - half);
    ctx.lineTo(x, y + half);
    ctx.stroke();
  }

  // Each segment fades with its older point, so the tail thins out from its end.
  function drawTrail(state: EffectState, cfg: TrailConfig | undefined) {
    const path = state.trailPath;
    if (!cfg || path.length < 2) return;
    const colors = cfg.colors;
    const n = path.length;
    for (let j = 0; j < n; j++) grow(path[j].x, path[j].y, cfg.lineWidth + 2);
    ctx.save();
    ctx.lineCap = "butt";
    ctx.lineJoin = "round";
    if (n === 2) {
      ctx.globalAlpha = path[0].life / path[0].maxLife;
      ctx.strokeStyle = colors[colors.length - 1];
      ctx.lineWidth = cfg.lineWidth + 1.5;
      ctx.beginPath();
      ctx.moveTo(path[0].x, path[0].y);
      ctx.lineTo(path[1].x, path[1].y);
      ctx.stroke();
    } else {
      for (let i = 0; i < n - 1; i++) {
        const q = i / (n - 1);
        const p0 = path[i - 1] || path[i];
        const p1 = path[i];
        const p2 = path[i + 1];
        const p3 = path[i + 2] || p2;
        ctx.globalAlpha = p1.life / p1.maxLife;
        ctx.strokeStyle = colors[Math.min(Math.floor(q * colors.length), colors.length - 1)];
        ctx.lineWidth = cfg.lineWidth + 1.5 * q;
        ctx.beginPath();
        ctx.moveTo(p1.x, p1.y);
        ctx.bezierCurveTo(
          p1.x + 0.15 * (p2.x - p0.x),
          p1.y + 0.15 * (p2.y - p0.y),
          p2.x - 0.15 * (p3.x - p1.x),
          p2.y - 0.15 * (p3.y - p1.y),
          p2.x,
          p2.y,
        );
        ctx.stroke();
      }
    }
    ctx.restore();
  }

  function draw(state: EffectState, trail: TrailConfig | undefined) {
    if (lastBox) {
      ctx.clearRect(
        Math.floor(lastBox.x0),
        Math.floor(lastBox.y0),
        Math.ceil(lastBox.x1 - lastBox.x0) + 1,
        Math.ceil(lastBox.y1 - lastBox.y0) + 1,
      );
    }
    box = null;
    drawTrail(state, trail);
    state.trailParticles.forEach((p) => {
      const o = p.life / p.maxLife;
      ctx.save();
      ctx.fillStyle = "rgba(76, 201, 240, " + 0.75 * o + ")";
      ctx.shadowBlur = 4;
      ctx.shadowColor = "rgba(76, 201, 240, " + 0.45 * o + ")";
      circle(p.x, p.y, p.radius);
      ctx.restore();
    });
    state.particles.forEach((p) => {
      const o = p.life / p.maxLife;
      const color = p.color || "#FF6B6B";
      ctx.fillStyle = color.charAt(0) === "#" ? hexToRgba(color, Math.max(0, o)) : color;
      circle(p.x, p.y, p.radius);
    });
    state.ripples.forEach((r) => {
      const o = r.life / r.maxLife;
      grow(r.x, r.y, r.radius + r.lineWidth);
      ctx.strokeStyle = withAlpha(r.color, o * r.initialAlpha);
      ctx.lineWidth = r.lineWidth;
      ctx.beginPath();
      ctx.arc(r.x, r.y, r.radius, 0, TWO_PI);
      ctx.stroke();
    });
    state.hearts.forEach((h) => {
      const o = h.life / h.maxLife;
      const s = h.size;
      grow(h.x, h.y, s * 1.5);
      ctx.save();
      ctx.translate(h.x, h.y);
      ctx.scale(h.scale, h.scale);
      ctx.fillStyle = withAlpha(h.color, 0.9 * o);
      ctx.beginPath();
      ctx.moveTo(0, 0);
      ctx.bezierCurveTo(-s / 2, -s / 2, -s, s / 3, 0, s);
      ctx.bezierCurveTo(s, s / 3, s / 2, -s / 2, 0, 0);
      ctx.fill();
      ctx.restore();
    });
    state.fireworks.forEach((f) => {
      const o = f.life / f.maxLife;
      let t: number;
      ctx.save();
      ctx.fillStyle = f.color;
      ctx.strokeStyle = f.color;
      ctx.shadowColor = f.color;
      if (f.kind === "spiral") {
        ctx.globalAlpha = o;
        const g = f.radius * (1 + 0.3 * Math.sin(f.pulse));
        ctx.shadowBlur = 10;
        circle(f.x, f.y, g);
        ctx.shadowBlur = 0;
        ctx.globalAlpha = 0.6 * o;
        ctx.fillStyle = "#ffffff";
        circle(f.x, f.y, 0.4 * g);
      } else if (f.kind === "burst") {
        ctx.globalAlpha = o;
        ctx.shadowBlur = 8;
        circle(f.x, f.y, f.radius);
      } else if (f.kind === "sparkle") {
        t = o * (0.4 + 0.6 * Math.abs(Math.sin(f.twinkle)));
        ctx.globalAlpha = t;
        ctx.shadowBlur = 6;
        circle(f.x, f.y, f.radius);
        if (t > 0.5) cross(f.x, f.y, 2 * f.radius, 0.8);
      } else if (f.kind === "stream") {
        ctx.globalAlpha = o;
        ctx.shadowBlur = 12;
        circle(f.x, f.y, f.radius);
        if (f.index > 0 && o > 0.3) {
          const ex = f.x - 0.5 * f.vx;
          const ey = f.y - 0.5 * f.vy;
          grow(ex, ey, f.radius);
          const grad = ctx.createLinearGradient(f.x, f.y, ex, ey);
          grad.addColorStop(0, f.color);
          grad.addColorStop(1, f.color.replace(/[\d.]+\)$/, "0)"));
          ctx.strokeStyle = grad;
          ctx.lineCap = "round";
          ctx.lineWidth = 0.8 * f.radius;
          ctx.beginPath();
          ctx.moveTo(f.x, f.y);
          ctx.lineTo(ex, ey);
          ctx.stroke();
        }
      } else if (f.kind === "substream") {
        ctx.globalAlpha = 0.8 * o;
        circle(f.x, f.y, f.radius);
      } else if (f.kind === "stardust") {
        t = o * (0.3 + 0.7 * Math.abs(Math.sin(f.twinkle)));
        ctx.globalAlpha = t;
        ctx.shadowBlur = 6;
        circle(f.x, f.y, f.radius);
        if (t > 0.6) cross(f.x, f.y, 2 * f.radius, 0.5);
      }
      ctx.restore();
    });
    lastBox = box;
  }

  return { draw, lastBox: () => lastBox };
}
