// The click-show overlay's renderer against a recording stand-in for its canvas and a frame
// clock of the test's own: one logic step per frame.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Context2D } from "../src/click-show/draw";
import type { EffectConfig, FireworkConfig, TrailConfig } from "../src/click-show/effects";
import { startRenderer } from "../src/click-show/renderer";

interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// What the renderer did to the canvas: the areas it cleared and the alpha of every stroke.
function recordingCanvas() {
  const cleared: Rect[] = [];
  const strokes: number[] = [];
  const order: ("draw" | "clear")[] = [];
  const noop = () => {};
  const ctx = {
    fillStyle: "",
    strokeStyle: "",
    lineWidth: 1,
    lineCap: "butt",
    lineJoin: "miter",
    globalAlpha: 1,
    shadowBlur: 0,
    shadowColor: "",
    save: noop,
    restore: noop,
    beginPath: noop,
    arc: noop,
    fill: noop,
    moveTo: noop,
    lineTo: noop,
    bezierCurveTo: noop,
    translate: noop,
    scale: noop,
    createLinearGradient: () => ({ addColorStop: noop }),
    clearRect(x: number, y: number, w: number, h: number) {
      cleared.push({ x, y, w, h });
      order.push("clear");
    },
    stroke() {
      strokes.push(this.globalAlpha);
      order.push("draw");
    },
  };
  return { ctx: ctx as unknown as Context2D, cleared, strokes, order };
}

const trail: TrailConfig = {
  maxLength: 53,
  lineWidth: 2,
  disappearFrames: 20,
  colors: ["rgba(76, 201, 240, 1)", "rgba(67, 97, 238, 1)"],
  particleSize: 1.2,
};
const firework: FireworkConfig = {
  particleCount: 30,
  particleSize: 3,
  initialSpeed: 4,
  colors: ["rgba(255, 0, 0, 1)", "rgba(0, 255, 0, 1)"],
  lifeFrames: 40,
};
const config: EffectConfig = {
  particles: { count: 8, speed: 3, size: 4, lifeFrames: 30, colors: ["#FF6B6B", "#4ECDC4"] },
  ripple: { maxRadius: 60, lineWidth: 3, color: "rgba(67, 97, 238, 1)", initialAlpha: 0.8, lifeFrames: 15 },
  heart: { size: 20, color: "rgba(255, 71, 87, 1)", lifeFrames: 30 },
  firework2: firework,
  firework3: firework,
  trail,
};

// A renderer whose frames run when the test says so, 17 ms apart (a logic step each).
function overlay(cfg: EffectConfig | null = config, random = () => 0.5) {
  const canvas = recordingCanvas();
  let now = 1000;
  let queued: (() => void)[] = [];
  const renderer = startRenderer({
    ctx: canvas.ctx,
    config: () => cfg ?? undefined,
    now: () => now,
    requestFrame: (f) => queued.push(f),
    random,
  });
  // Runs `n` frames; false when the loop stopped before (no frame was asked for).
  function frames(n: number) {
    for (let i = 0; i < n; i++) {
      if (!queued.length) return false;
      const run = queued;
      queued = [];
      now += 17;
      run.forEach((f) => f());
    }
    return true;
  }
  // Runs frames until the loop stops asking for more; the number it ran.
  function untilStill(limit = 1000) {
    let n = 0;
    while (queued.length && n < limit) {
      frames(1);
      n++;
    }
    return n;
  }
  const running = () => queued.length > 0;
  return { renderer, canvas, frames, untilStill, running };
}

let log: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  log = vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => log.mockRestore());

describe("the trail", () => {
  it("keeps every point disappearFrames steps, fading, and leaves nothing once the pointer rests", () => {
    const o = overlay();
    o.untilStill();
    for (let x = 100; x <= 140; x += 4) {
      o.renderer.addTrailPoint(x, 300);
      o.frames(1);
    }
    const path = () => o.renderer.effects.state.trailPath;
    // The newest point was added one step ago, the oldest kept one a step before each later one.
    expect(path().at(-1)).toMatchObject({ x: 140, life: 19, maxLife: 20 });
    expect(path().map((p) => p.life)).toEqual([...path().keys()].map((i) => 20 - path().length + i));

    // The pointer rests: the tail's end fades first and the newest point ends last.
    o.canvas.strokes.length = 0;
    o.frames(1);
    expect(o.canvas.strokes[0]).toBeLessThan(o.canvas.strokes.at(-1)!);
    o.frames(17);
    expect(path().map((p) => p.x)).toEqual([140]);
    o.frames(1);
    expect(path()).toEqual([]);

    // The frames stop, and the last the canvas saw was the clearing of the tail's last segment.
    o.untilStill();
    expect(o.running()).toBe(false);
    expect(o.canvas.order.at(-1)).toBe("clear");
    const last = o.canvas.cleared.at(-1)!;
    expect(last.x).toBeLessThanOrEqual(136);
    expect(last.x + last.w).toBeGreaterThanOrEqual(140);
  });

  it("sends sparks off the tail's end that are gone with it", () => {
    const o = overlay(config, () => 0.9);
    for (let x = 100; x <= 140; x += 4) {
      o.renderer.addTrailPoint(x, 300);
      o.frames(1);
    }
    const sparks = o.renderer.effects.state.trailParticles;
    expect(sparks.length).toBeGreaterThan(0);
    // They fly away from the pointer.
    expect(sparks.every((p) => p.vx < 0)).toBe(true);
    expect(o.untilStill()).toBeLessThanOrEqual(20);
    expect(o.renderer.effects.idle()).toBe(true);
    expect(o.canvas.order.at(-1)).toBe("clear");
  });

  it("is at most maxLength long and reaches the whole length back from the pointer", () => {
    const o = overlay();
    for (let x = 100; x <= 300; x += 7) o.renderer.addTrailPoint(x, 300);
    const path = o.renderer.effects.state.trailPath;
    const length = path.slice(1).reduce((sum, p, i) => sum + Math.hypot(p.x - path[i].x, p.y - path[i].y), 0);
    expect(length).toBeCloseTo(trail.maxLength, 6);
    expect(path.at(-1)).toMatchObject({ x: 296, y: 300 });
    expect(path[0].x).toBeCloseTo(296 - trail.maxLength, 6);
  });

  it("takes no point without a trail configuration", () => {
    const o = overlay({ ...config, trail: undefined });
    o.renderer.addTrailPoint(10, 10);
    o.renderer.addTrailPoint(20, 10);
    expect(o.renderer.effects.state.trailPath).toEqual([]);
  });

  it("lives 60 steps a point when no disappearFrames is given", () => {
    const o = overlay({ ...config, trail: { ...trail, disappearFrames: undefined } });
    o.renderer.addTrailPoint(10, 10);
    o.frames(59);
    expect(o.renderer.effects.state.trailPath).toHaveLength(1);
    o.frames(1);
    expect(o.renderer.effects.state.trailPath).toEqual([]);
  });
});

describe("an effect per click", () => {
  it.each([
    // [effect, items it spawns, steps until the last is gone]
    ["ripple", 1, 15], // 15 steps of life; its radius (2 a step) stays within 60
    ["particles", 8, 30],
    ["heart", 1, 30],
    ["firework2", 3 * 10 + 8 + 12, 40],
    ["firework3", 6 * 8 + 30 + 12, 40],
  ] as const)("%s spawns %i items, all gone after %i steps, and then the frames stop", (name, items, steps) => {
    const o = overlay();
    o.untilStill();
    const { state, spawners } = o.renderer.effects;
    const count = () =>
      state.particles.length + state.ripples.length + state.hearts.length + state.fireworks.length;
    spawners[name](300, 200, config[name] as never);
    expect(count()).toBe(items);
    expect(o.running()).toBe(true);
    o.frames(steps - 1);
    expect(count()).toBeGreaterThan(0);
    o.frames(1);
    expect(count()).toBe(0);
    // What was drawn last is cleared by the next frame, which is the last one.
    o.frames(1);
    expect(o.running()).toBe(false);
    const last = o.canvas.cleared.at(-1)!;
    expect(last.x).toBeLessThan(300);
    expect(last.y).toBeLessThan(200);
    expect(last.x + last.w).toBeGreaterThan(300);
    expect(last.y + last.h).toBeGreaterThan(200);
  });

  it("a ripple ends at its largest radius before its life when that comes first", () => {
    const o = overlay({ ...config, ripple: { ...config.ripple!, maxRadius: 10, lifeFrames: 100 } });
    o.renderer.effects.spawners.ripple(50, 50, { ...config.ripple!, maxRadius: 10, lifeFrames: 100 });
    o.frames(5);
    expect(o.renderer.effects.state.ripples).toMatchObject([{ radius: 10 }]);
    o.frames(1);
    expect(o.renderer.effects.state.ripples).toEqual([]);
  });

  it("two clicks give two effects where they fall, moving apart from their own points", () => {
    const o = overlay();
    const { state, spawners } = o.renderer.effects;
    spawners.particles(100, 100, config.particles!);
    spawners.particles(500, 400, config.particles!);
    o.frames(1);
    const around = (cx: number, cy: number) =>
      state.particles.filter((p) => Math.hypot(p.x - cx, p.y - cy) < 10).length;
    expect([around(100, 100), around(500, 400)]).toEqual([8, 8]);
    // The eight go out evenly, one to each direction.
    const angles = state.particles
      .slice(0, 8)
      .map((p) => Math.round((Math.atan2(p.vy - 0.15, p.vx) * 4) / Math.PI))
      .sort((a, b) => a - b);
    expect(angles).toEqual([-3, -2, -1, 0, 1, 2, 3, 4]);
  });

  it("nothing is stepped or drawn before the configuration is there", () => {
    const o = overlay(null);
    o.renderer.effects.spawners.ripple(50, 50, config.ripple!);
    o.frames(30);
    expect(o.renderer.effects.state.ripples).toMatchObject([{ life: 15, radius: 0 }]);
    expect(o.canvas.cleared).toEqual([]);
  });
});
