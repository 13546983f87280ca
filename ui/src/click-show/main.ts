// The click-show overlay's page script. The overlay is a blank page: the native side puts the
// effect configuration (`window.EFFECT_CONFIG`, `window.renderEffect`) into it and then this
// script, built on its own into dist/click-show-renderer.js. It sets up one full-window canvas
// and offers the calls the native side makes: `window.__render[type](x, y, config)` through
// `renderEffect`, and `window.__addTrailPoint(x, y)`.
import type { EffectConfig, Spawners } from "./effects";
import { startRenderer } from "./renderer";

declare global {
  interface Window {
    EFFECT_CONFIG?: EffectConfig;
    __render?: Spawners;
    __renderEffect?: (effectType: string, x: number, y: number) => void;
    __addTrailPoint?: (x: number, y: number) => void;
  }
}

console.log("🎬 渲染框架加载中...");
const style = document.createElement("style");
style.textContent =
  "*{margin:0;padding:0}html,body{width:100%;height:100%;overflow:hidden;" +
  "background:transparent}body,canvas{pointer-events:none}canvas{display:block}";
(document.head || document.documentElement).appendChild(style);
if (!document.body) document.documentElement.appendChild(document.createElement("body"));
const canvas = document.createElement("canvas");
canvas.style.position = "fixed";
canvas.style.left = "0";
canvas.style.top = "0";
canvas.style.width = "100%";
canvas.style.height = "100%";
document.body.appendChild(canvas);
const ctx = canvas.getContext("2d")!;
function resizeCanvas() {
  const d = window.devicePixelRatio || 1;
  canvas.width = Math.floor(window.innerWidth * d);
  canvas.height = Math.floor(window.innerHeight * d);
}
resizeCanvas();
window.addEventListener("resize", resizeCanvas);

const renderer = startRenderer({
  ctx,
  config: () => window.EFFECT_CONFIG,
  now: () => performance.now(),
  requestFrame: (frame) => requestAnimationFrame(frame),
});

window.__render = renderer.spawners;
window.__renderEffect = (effectType, x, y) => {
  if (!window.EFFECT_CONFIG) {
    console.error("❌ 特效配置未加载");
    return;
  }
  const spawn = window.__render?.[effectType];
  if (spawn) {
    spawn(x, y, (window.EFFECT_CONFIG[effectType] || {}) as never);
  } else {
    console.warn("⚠️ 未找到特效渲染函数:", effectType);
  }
};
window.__addTrailPoint = (x, y) => renderer.addTrailPoint(x, y);
console.log("✅ 渲染框架已就绪");
