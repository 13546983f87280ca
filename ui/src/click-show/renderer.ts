// The click-show overlay's animation loop. Logic steps run at a fixed 60 a second, so effects
// move at the same speed on any refresh rate; drawing runs on every animation frame. With
// nothing left to draw and nothing on the canvas the frames stop until the next effect or trail
// point.
import { createPainter, type Context2D, type Painter } from "./draw";
import { createEffects, type EffectConfig, type Effects, type Spawners } from "./effects";

const FIXED_FPS = 60;
const FRAME_TIME_MS = 1000 / FIXED_FPS;

export interface RendererHost {
  ctx: Context2D;
  // `window.EFFECT_CONFIG`: nothing is stepped or drawn before it is there.
  config(): EffectConfig | undefined;
  now(): number;
  requestFrame(frame: () => void): void;
  random?: () => number;
}

export interface Renderer {
  spawners: Spawners;
  // Adds the pointer's place to the trail (nothing without a trail configuration).
  addTrailPoint(x: number, y: number): void;
  effects: Effects;
  painter: Painter;
}

export function startRenderer(host: RendererHost): Renderer {
  let lastStep = host.now();
  let running = false;
  // Starts the frames again when something new is to be drawn.
  function wake() {
    if (running) return;
    running = true;
    lastStep = host.now();
    host.requestFrame(animate);
  }
  const effects = createEffects(wake, host.random);
  const painter = createPainter(host.ctx);

  function animate() {
    const config = host.config();
    if (config) {
      const now = host.now();
      if (now - lastStep >= FRAME_TIME_MS) {
        lastStep = now;
        effects.step();
      }
      painter.draw(effects.state, config.trail);
      // Nothing left and nothing on the canvas: no more frames until the next effect.
      if (effects.idle() && !painter.lastBox()) {
        running = false;
        return;
      }
    }
    host.requestFrame(animate);
  }
  running = true;
  host.requestFrame(animate);

  function addTrailPoint(x: number, y: number) {
    const cfg = host.config()?.trail;
    if (!cfg) return;
    effects.addTrailPoint(x, y, cfg);
  }

  return { spawners: effects.spawners, addTrailPoint, effects, painter };
}
