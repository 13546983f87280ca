// The living items of the click-show overlay and their logic steps. Logic runs at a fixed 60
// steps a second (the loop in renderer.ts), so an item's life is counted in steps: it moves the
// same on any refresh rate. Every coordinate is a device pixel of the canvas, which is what the
// native side sends.

export interface ParticlesConfig {
  count: number;
  speed: number;
  size: number;
  lifeFrames: number;
  colors: string[];
}
export interface RippleConfig {
  maxRadius: number;
  lineWidth: number;
  color: string;
  initialAlpha: number;
  lifeFrames: number;
}
export interface HeartConfig {
  size: number;
  color: string;
  lifeFrames: number;
}
export interface FireworkConfig {
  particleCount: number;
  particleSize: number;
  initialSpeed: number;
  colors: string[];
  lifeFrames: number;
}
export interface TrailConfig {
  maxLength: number;
  lineWidth: number;
  disappearFrames?: number;
  colors: string[];
  particleSize?: number;
}
// `window.EFFECT_CONFIG`, put into the page by the native side before the renderer.
export interface EffectConfig {
  particles?: ParticlesConfig;
  ripple?: RippleConfig;
  heart?: HeartConfig;
  firework2?: FireworkConfig;
  firework3?: FireworkConfig;
  trail?: TrailConfig;
  debug?: { scaleFactor: number };
  [effect: string]: unknown;
}

interface Living {
  life: number;
  maxLife: number;
}
export interface Particle extends Living {
  x: number;
  y: number;
  vx: number;
  vy: number;
  radius: number;
  color: string;
}
export interface Ripple extends Living {
  x: number;
  y: number;
  radius: number;
  maxRadius: number;
  color: string;
  initialAlpha: number;
  lineWidth: number;
}
export interface Heart extends Living {
  x: number;
  y: number;
  size: number;
  color: string;
  scale: number;
}
export type FireworkKind = "spiral" | "burst" | "sparkle" | "stream" | "substream" | "stardust";
// One spark of a firework; the fields after `kind` are used by some kinds only.
export interface Firework extends Living {
  x: number;
  y: number;
  vx: number;
  vy: number;
  gravity: number;
  color: string;
  radius: number;
  kind: FireworkKind;
  pulse: number;
  twinkle: number;
  twinkleSpeed: number;
  index: number;
  glow: boolean;
  wave: number;
  waveSpeed: number;
}
export interface TrailPoint extends Living {
  x: number;
  y: number;
}
export interface TrailParticle extends Living {
  x: number;
  y: number;
  vx: number;
  vy: number;
  radius: number;
}

export interface EffectState {
  particles: Particle[];
  ripples: Ripple[];
  hearts: Heart[];
  fireworks: Firework[];
  trailPath: TrailPoint[];
  trailParticles: TrailParticle[];
}

export type Spawn<C> = (x: number, y: number, c: C) => void;
// `window.__render`: one spawn function per effect type.
export interface Spawners {
  particles: Spawn<ParticlesConfig>;
  ripple: Spawn<RippleConfig>;
  heart: Spawn<HeartConfig>;
  firework2: Spawn<FireworkConfig>;
  firework3: Spawn<FireworkConfig>;
  [effect: string]: Spawn<never>;
}

const TWO_PI = Math.PI * 2;

export interface Effects {
  state: EffectState;
  spawners: Spawners;
  addTrailPoint(x: number, y: number, cfg: TrailConfig): void;
  step(): void;
  idle(): boolean;
}

// `wake` is called whenever something new is to be drawn; `random` is Math.random but for tests.
export function createEffects(wake: () => void, random: () => number = Math.random): Effects {
  const state: EffectState = {
    particles: [],
    ripples: [],
    hearts: [],
    fireworks: [],
    trailPath: [],
    trailParticles: [],
  };

  function push<T extends Living>(list: T[], item: Omit<T, "maxLife">) {
    const living = { ...item, maxLife: item.life } as T;
    list.push(living);
    wake();
  }
  function pick(colors: string[]) {
    return colors[Math.floor(random() * colors.length)];
  }
  function firework(
    x: number,
    y: number,
    angle: number,
    speed: number,
    gravity: number,
    life: number,
    color: string,
    radius: number,
    kind: FireworkKind,
  ): Omit<Firework, "maxLife"> {
    return {
      x,
      y,
      vx: Math.cos(angle) * speed,
      vy: Math.sin(angle) * speed,
      gravity,
      life,
      color,
      radius,
      kind,
      pulse: 0,
      twinkle: 0,
      twinkleSpeed: 0,
      index: 0,
      glow: false,
      wave: 0,
      waveSpeed: 0,
    };
  }

  const spawners: Spawners = {
    particles(x, y, c) {
      for (let i = 0; i < c.count; i++) {
        const a = (TWO_PI * i) / c.count;
        push(state.particles, {
          x,
          y,
          vx: c.speed * Math.cos(a),
          vy: c.speed * Math.sin(a),
          life: c.lifeFrames,
          radius: c.size,
          color: c.colors[i % c.colors.length],
        });
      }
      console.log("✨ 粒子爆炸特效 - 8方向");
    },
    ripple(x, y, c) {
      push(state.ripples, {
        x,
        y,
        radius: 0,
        maxRadius: c.maxRadius,
        life: c.lifeFrames,
        color: c.color,
        initialAlpha: c.initialAlpha,
        lineWidth: c.lineWidth,
      });
      console.log("💫 光圈扩散特效");
    },
    heart(x, y, c) {
      push(state.hearts, { x, y, size: c.size, life: c.lifeFrames, color: c.color, scale: 0.5 });
      console.log("❤️ 爱心特效");
    },
    // A flower of three spiral arms, a ring of eight bursts and twelve sparkles.
    firework2(x, y, c) {
      const perArm = Math.floor(c.particleCount / 3);
      for (let a = 0; a < 3; a++) {
        const base = (TWO_PI * a) / 3;
        const color = c.colors[a % c.colors.length];
        for (let i = 0; i < perArm; i++) {
          const p = i / perArm;
          const f = firework(
            x,
            y,
            base + p * TWO_PI * 1.5,
            c.initialSpeed * (0.5 + 0.8 * p),
            0.04,
            c.lifeFrames - 1.5 * i,
            color,
            c.particleSize * (1.4 - 0.5 * p),
            "spiral",
          );
          f.pulse = TWO_PI * random();
          push(state.fireworks, f);
        }
      }
      for (let i = 0; i < 8; i++) {
        push(
          state.fireworks,
          firework(
            x,
            y,
            (TWO_PI * i) / 8,
            1.5 * c.initialSpeed,
            0.06,
            0.6 * c.lifeFrames,
            c.colors[i % c.colors.length],
            0.8 * c.particleSize,
            "burst",
          ),
        );
      }
      for (let i = 0; i < 12; i++) {
        const f = firework(
          x,
          y,
          TWO_PI * random(),
          c.initialSpeed * (0.3 + 0.6 * random()),
          0.05,
          c.lifeFrames,
          pick(c.colors),
          0.4 * c.particleSize,
          "sparkle",
        );
        f.twinkle = TWO_PI * random();
        f.twinkleSpeed = 0.25;
        push(state.fireworks, f);
      }
      console.log("🌺 烟花特效1 - 螺旋花开");
    },
    // Six streams of eight glowing sparks, a wavy ring and twelve grains of star dust.
    firework3(x, y, c) {
      for (let s = 0; s < 6; s++) {
        const color = c.colors[s % c.colors.length];
        for (let i = 0; i < 8; i++) {
          const angle = (Math.PI / 3) * s + (random() - 0.5) * 0.1;
          const f = firework(
            x,
            y,
            angle,
            c.initialSpeed * (1.0 + 0.1 * (8 - i)),
            0.15,
            c.lifeFrames - 2 * i,
            color,
            c.particleSize * (1.2 - 0.08 * i),
            "stream",
          );
          f.index = i;
          f.glow = true;
          push(state.fireworks, f);
        }
      }
      for (let j = 0; j < c.particleCount; j++) {
        const f = firework(
          x,
          y,
          (TWO_PI * j) / c.particleCount + 0.5 * random(),
          c.initialSpeed * (0.4 + 0.4 * random()),
          0.15,
          0.7 * c.lifeFrames,
          pick(c.colors),
          0.5 * c.particleSize,
          "substream",
        );
        f.wave = TWO_PI * random();
        f.waveSpeed = 0.15;
        push(state.fireworks, f);
      }
      for (let i = 0; i < 12; i++) {
        const f = firework(
          x,
          y,
          TWO_PI * random(),
          1.5 * c.initialSpeed * random(),
          0.15,
          c.lifeFrames,
          pick(c.colors),
          0.3 * c.particleSize,
          "stardust",
        );
        f.twinkle = TWO_PI * random();
        f.twinkleSpeed = 0.2 + 0.2 * random();
        push(state.fireworks, f);
      }
      console.log("💫 烟花特效2 - 流光溢彩");
    },
  };

  // Every trail point lives `disappearFrames` logic steps and fades over them, so the tail
  // behind a moving pointer is whole and one that rests is gone a moment later.
  function addTrailPoint(x: number, y: number, cfg: TrailConfig) {
    const life = cfg.disappearFrames || 60;
    let path = state.trailPath;
    path.push({ x, y, life, maxLife: life });
    wake();
    // Keep the newest maxLength of path length; cut the oldest kept segment to fit.
    let sum = 0;
    const keep = [path[path.length - 1]];
    for (let i = path.length - 1; i > 0; i--) {
      const a = path[i];
      const b = path[i - 1];
      const len = Math.hypot(a.x - b.x, a.y - b.y);
      if (sum + len <= cfg.maxLength) {
        sum += len;
        keep.unshift(b);
        continue;
      }
      const rest = cfg.maxLength - sum;
      if (rest > 0 && len > 0) {
        const t = rest / len;
        keep.unshift({
          x: a.x + (b.x - a.x) * t,
          y: a.y + (b.y - a.y) * t,
          life: b.life,
          maxLife: b.maxLife,
        });
      }
      break;
    }
    state.trailPath = path = keep;
    // Now and then a few sparks fly off the tail's end, away from the pointer.
    if (path.length >= 2 && random() > 0.75) {
      const oldest = path[0];
      const next = path[1];
      const dx = oldest.x - next.x;
      const dy = oldest.y - next.y;
      const d = Math.hypot(dx, dy) || 1;
      const n = Math.floor(2 * random()) + 2;
      for (let k = 0; k < n; k++) {
        const turn = ((random() - 0.5) * Math.PI) / 2;
        const ux = dx / d;
        const uy = dy / d;
        const vx = ux * Math.cos(turn) - uy * Math.sin(turn);
        const vy = ux * Math.sin(turn) + uy * Math.cos(turn);
        push(state.trailParticles, {
          x: oldest.x,
          y: oldest.y,
          vx: vx * 1.5,
          vy: vy * 1.5,
          life: 12,
          radius: cfg.particleSize || 1.2,
        });
      }
    }
  }

  function step() {
    state.trailPath = state.trailPath.filter((p) => {
      p.life -= 1;
      return p.life > 0;
    });
    state.trailParticles = state.trailParticles.filter((p) => {
      p.x += p.vx;
      p.y += p.vy;
      p.life -= 1;
      return p.life > 0;
    });
    state.particles = state.particles.filter((p) => {
      p.x += p.vx;
      p.y += p.vy;
      p.vy += 0.15;
      p.life -= 1;
      return p.life > 0;
    });
    state.ripples = state.ripples.filter((r) => {
      r.radius += 2;
      r.life -= 1;
      return r.life > 0 && r.radius <= r.maxRadius;
    });
    state.hearts = state.hearts.filter((h) => {
      h.scale = Math.min(h.scale + 0.03, 1);
      h.life -= 1;
      return h.life > 0;
    });
    state.fireworks = state.fireworks.filter((f) => {
      f.x += f.vx;
      f.y += f.vy;
      f.vy += f.gravity;
      f.vx *= 0.98;
      if (f.kind === "spiral") f.pulse += 0.15;
      if (f.kind === "sparkle" || f.kind === "stardust") f.twinkle += f.twinkleSpeed;
      if (f.kind === "substream") {
        f.wave += f.waveSpeed;
        const perp = Math.atan2(f.vy, f.vx) + Math.PI / 2;
        const shift = Math.sin(f.wave) * 0.5;
        f.x += Math.cos(perp) * shift;
        f.y += Math.sin(perp) * shift;
      }
      f.life -= 1;
      return f.life > 0;
    });
  }

  function idle() {
    return (
      !state.trailPath.length &&
      !state.trailParticles.length &&
      !state.particles.length &&
      !state.ripples.length &&
      !state.hearts.length &&
      !state.fireworks.length
    );
  }

  return { state, spawners, addTrailPoint, step, idle };
}
