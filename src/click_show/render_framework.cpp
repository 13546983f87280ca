// The overlay page's render framework: one full-window canvas, the living effect items and the
// animation loop. Logic steps run at a fixed 60 a second, so effects move at the same speed on
// any refresh rate; drawing runs on every animation frame. Every coordinate is a device pixel
// of the canvas, which is what the native side sends.
#include "src/click_show/manager.h"

namespace brisko::click_show {

// New items enter through `push()`, which stores `life` as `maxLife` so that drawing can fade by
// life / maxLife, and calls `wake()` to restart the frames. `animate()` moves the items with
// `logicStep()`, then `draw()` wipes the box of the previous frame before painting. Frames end
// once the lists are empty and `lastBox` is null: in the frame where the last item dies, `draw()`
// still runs and clears its remains. Anything newly drawn must therefore call `grow()` with its
// extent, or its pixels stay on the canvas, and a new item list must be added to `idle()` too.
std::string_view render_framework() {
  // A raw literal, so backslashes such as those in the gradient's regular expression reach the
  // page unchanged. Ripple and heart colours must contain `1)`, which `withAlpha` replaces:
  // "rgba(67, 97, 238, 1)" at 0.8 becomes "rgba(67, 97, 238, 0.8)". A ripple grows by 2 a step, so
  // with a maximum radius of 25 it ends at step 13 (26 > 25), or sooner if its life runs out.
  // Trail trimming walks back from the newest point: with a maximum of 50 and segments of 30 and
  // 50, the first is kept and 20 remain, so the second is cut at t = 20 / 50 = 0.4.
  static constexpr std::string_view kScript = R"JS((function () {
  console.log('🎬 渲染框架加载中...');
  var style = document.createElement('style');
  style.textContent = '*{margin:0;padding:0}html,body{width:100%;height:100%;overflow:hidden;' +
    'background:transparent}body,canvas{pointer-events:none}canvas{display:block}';
  (document.head || document.documentElement).appendChild(style);
  if (!document.body) document.documentElement.appendChild(document.createElement('body'));
  var canvas = document.createElement('canvas');
  canvas.style.position = 'fixed';
  canvas.style.left = '0';
  canvas.style.top = '0';
  canvas.style.width = '100%';
  canvas.style.height = '100%';
  document.body.appendChild(canvas);
  var ctx = canvas.getContext('2d');
  function resizeCanvas() {
    var d = window.devicePixelRatio || 1;
    canvas.width = Math.floor(window.innerWidth * d);
    canvas.height = Math.floor(window.innerHeight * d);
  }
  resizeCanvas();
  window.addEventListener('resize', resizeCanvas);

  var effectState = {
    particles: [], ripples: [], hearts: [], fireworks: [], trailPath: [], trailParticles: []
  };
  var TWO_PI = Math.PI * 2;

  function push(list, item) { item.maxLife = item.life; list.push(item); wake(); }
  function pick(colors) { return colors[Math.floor(Math.random() * colors.length)]; }
  function firework(x, y, angle, speed, gravity, life, color, radius, kind) {
    return { x: x, y: y, vx: Math.cos(angle) * speed, vy: Math.sin(angle) * speed,
      gravity: gravity, life: life, color: color, radius: radius, kind: kind };
  }

  window.__render = {
    particles: function (x, y, c) {
      for (var i = 0; i < c.count; i++) {
        var a = TWO_PI * i / c.count;
        push(effectState.particles, { x: x, y: y, vx: c.speed * Math.cos(a),
          vy: c.speed * Math.sin(a), life: c.lifeFrames, radius: c.size,
          color: c.colors[i % c.colors.length] });
      }
      console.log('✨ 粒子爆炸特效 - 8方向');
    },
    ripple: function (x, y, c) {
      push(effectState.ripples, { x: x, y: y, radius: 0, maxRadius: c.maxRadius,
        life: c.lifeFrames, color: c.color, initialAlpha: c.initialAlpha,
        lineWidth: c.lineWidth });
      console.log('💫 光圈扩散特效');
    },
    heart: function (x, y, c) {
      push(effectState.hearts, { x: x, y: y, size: c.size, life: c.lifeFrames,
        color: c.color, scale: 0.5 });
      console.log('❤️ 爱心特效');
    },
    firework2: function (x, y, c) {
      var perArm = Math.floor(c.particleCount / 3), a, i, f;
      for (a = 0; a < 3; a++) {
        var base = TWO_PI * a / 3, color = c.colors[a % c.colors.length];
        for (i = 0; i < perArm; i++) {
          var p = i / perArm;
          f = firework(x, y, base + p * TWO_PI * 1.5, c.initialSpeed * (0.5 + 0.8 * p), 0.04,
            c.lifeFrames - 1.5 * i, color, c.particleSize * (1.4 - 0.5 * p), 'spiral');
          f.pulse = TWO_PI * Math.random();
          push(effectState.fireworks, f);
        }
      }
      for (i = 0; i < 8; i++) {
        push(effectState.fireworks, firework(x, y, TWO_PI * i / 8, 1.5 * c.initialSpeed, 0.06,
          0.6 * c.lifeFrames, c.colors[i % c.colors.length], 0.8 * c.particleSize, 'burst'));
      }
      for (i = 0; i < 12; i++) {
        f = firework(x, y, TWO_PI * Math.random(), c.initialSpeed * (0.3 + 0.6 * Math.random()),
          0.05, c.lifeFrames, pick(c.colors), 0.4 * c.particleSize, 'sparkle');
        f.twinkle = TWO_PI * Math.random();
        f.twinkleSpeed = 0.25;
        push(effectState.fireworks, f);
      }
      console.log('🌺 烟花特效1 - 螺旋花开');
    },
    firework3: function (x, y, c) {
      var s, i, j, f;
      for (s = 0; s < 6; s++) {
        var color = c.colors[s % c.colors.length];
        for (i = 0; i < 8; i++) {
          var angle = Math.PI / 3 * s + (Math.random() - 0.5) * 0.1;
          f = firework(x, y, angle, c.initialSpeed * (1.0 + 0.1 * (8 - i)), 0.15,
            c.lifeFrames - 2 * i, color, c.particleSize * (1.2 - 0.08 * i), 'stream');
          f.index = i;
          f.glow = true;
          push(effectState.fireworks, f);
        }
      }
      for (j = 0; j < c.particleCount; j++) {
        f = firework(x, y, TWO_PI * j / c.particleCount + 0.5 * Math.random(),
          c.initialSpeed * (0.4 + 0.4 * Math.random()), 0.15, 0.7 * c.lifeFrames,
          pick(c.colors), 0.5 * c.particleSize, 'substream');
        f.wave = TWO_PI * Math.random();
        f.waveSpeed = 0.15;
        push(effectState.fireworks, f);
      }
      for (i = 0; i < 12; i++) {
        f = firework(x, y, TWO_PI * Math.random(), 1.5 * c.initialSpeed * Math.random(), 0.15,
          c.lifeFrames, pick(c.colors), 0.3 * c.particleSize, 'stardust');
        f.twinkle = TWO_PI * Math.random();
        f.twinkleSpeed = 0.2 + 0.2 * Math.random();
        push(effectState.fireworks, f);
      }
      console.log('💫 烟花特效2 - 流光溢彩');
    }
  };

  window.__renderEffect = function (effectType, x, y) {
    if (!window.EFFECT_CONFIG) { console.error('❌ 特效配置未加载'); return; }
    if (window.__render[effectType]) {
      window.__render[effectType](x, y, window.EFFECT_CONFIG[effectType] || {});
    } else {
      console.warn('⚠️ 未找到特效渲染函数:', effectType);
    }
  };

  // Every trail point lives `disappearFrames` logic frames and fades over them, so the tail
  // behind a moving pointer is whole and one that rests is gone a moment later.
  function trailLife(cfg) { return cfg.disappearFrames || 60; }
  window.__addTrailPoint = function (x, y) {
    var cfg = window.EFFECT_CONFIG && window.EFFECT_CONFIG.trail;
    if (!cfg) return;
    var path = effectState.trailPath;
    path.push({ x: x, y: y, life: trailLife(cfg), maxLife: trailLife(cfg) });
    wake();
    // Keep the newest maxLength of path length; cut the oldest kept segment to fit.
    var sum = 0, keep = [path[path.length - 1]];
    for (var i = path.length - 1; i > 0; i--) {
      var a = path[i], b = path[i - 1];
      var len = Math.hypot(a.x - b.x, a.y - b.y);
      if (sum + len <= cfg.maxLength) {
        sum += len;
        keep.unshift(b);
        continue;
      }
      var rest = cfg.maxLength - sum;
      if (rest > 0 && len > 0) {
        var t = rest / len;
        keep.unshift({ x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t, life: b.life,
          maxLife: b.maxLife });
      }
      break;
    }
    effectState.trailPath = path = keep;
    if (path.length >= 2 && Math.random() > 0.75) {
      var oldest = path[0], next = path[1];
      var dx = oldest.x - next.x, dy = oldest.y - next.y, d = Math.hypot(dx, dy) || 1;
      var n = Math.floor(2 * Math.random()) + 2;
      for (var k = 0; k < n; k++) {
        var turn = (Math.random() - 0.5) * Math.PI / 2;
        var ux = dx / d, uy = dy / d;
        var vx = ux * Math.cos(turn) - uy * Math.sin(turn);
        var vy = ux * Math.sin(turn) + uy * Math.cos(turn);
        push(effectState.trailParticles, { x: oldest.x, y: oldest.y, vx: vx * 1.5, vy: vy * 1.5,
          life: 12, radius: cfg.particleSize || 1.2 });
      }
    }
  };

  var FIXED_FPS = 60, FRAME_TIME_MS = 1000 / FIXED_FPS, lastStep = performance.now();

  function alive(list, step) {
    var out = [];
    for (var i = 0; i < list.length; i++) if (step(list[i])) out.push(list[i]);
    return out;
  }

  function logicStep() {
    effectState.trailPath = alive(effectState.trailPath, function (p) {
      p.life -= 1; return p.life > 0;
    });
    effectState.trailParticles = alive(effectState.trailParticles, function (p) {
      p.x += p.vx; p.y += p.vy; p.life -= 1; return p.life > 0;
    });
    effectState.particles = alive(effectState.particles, function (p) {
      p.x += p.vx; p.y += p.vy; p.vy += 0.15; p.life -= 1; return p.life > 0;
    });
    effectState.ripples = alive(effectState.ripples, function (r) {
      r.radius += 2; r.life -= 1; return r.life > 0 && r.radius <= r.maxRadius;
    });
    effectState.hearts = alive(effectState.hearts, function (h) {
      h.scale = Math.min(h.scale + 0.03, 1); h.life -= 1; return h.life > 0;
    });
    effectState.fireworks = alive(effectState.fireworks, function (f) {
      f.x += f.vx; f.y += f.vy; f.vy += f.gravity; f.vx *= 0.98;
      if (f.kind === 'spiral') f.pulse += 0.15;
      if (f.kind === 'sparkle' || f.kind === 'stardust') f.twinkle += f.twinkleSpeed;
      if (f.kind === 'substream') {
        f.wave += f.waveSpeed;
        var perp = Math.atan2(f.vy, f.vx) + Math.PI / 2, shift = Math.sin(f.wave) * 0.5;
        f.x += Math.cos(perp) * shift; f.y += Math.sin(perp) * shift;
      }
      f.life -= 1;
      return f.life > 0;
    });
  }

  function withAlpha(color, alpha) { return color.replace('1)', alpha + ')'); }
  function hexToRgba(color, alpha) {
    var h = color.slice(1, 7);
    return 'rgba(' + parseInt(h.slice(0, 2), 16) + ', ' + parseInt(h.slice(2, 4), 16) + ', ' +
      parseInt(h.slice(4, 6), 16) + ', ' + alpha + ')';
  }
  // The part of the canvas drawn in this frame; the next frame clears only that part (and an
  // idle overlay stops its frames), so the page redraws a few small areas, not the screen.
  var box = null, lastBox = null;
  function grow(x, y, r) {
    var m = r + 16;  // line widths, shadow blur and anti-aliasing
    if (!box) box = { x0: x - m, y0: y - m, x1: x + m, y1: y + m };
    else {
      box.x0 = Math.min(box.x0, x - m); box.y0 = Math.min(box.y0, y - m);
      box.x1 = Math.max(box.x1, x + m); box.y1 = Math.max(box.y1, y + m);
    }
  }
  function circle(x, y, r) {
    grow(x, y, 2 * Math.max(0, r));
    ctx.beginPath(); ctx.arc(x, y, Math.max(0, r), 0, TWO_PI); ctx.fill();
  }
  function cross(x, y, half, width) {
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.moveTo(x - half, y); ctx.lineTo(x + half, y);
    ctx.moveTo(x, y - half); ctx.lineTo(x, y + half);
    ctx.stroke();
  }

  // Each segment fades with its older point, so the tail thins out from its end.
  function drawTrail() {
    var path = effectState.trailPath, cfg = window.EFFECT_CONFIG.trail;
    if (!cfg || path.length < 2) return;
    var colors = cfg.colors, n = path.length;
    for (var j = 0; j < n; j++) grow(path[j].x, path[j].y, cfg.lineWidth + 2);
    ctx.save();
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'round';
    if (n === 2) {
      ctx.globalAlpha = path[0].life / path[0].maxLife;
      ctx.strokeStyle = colors[colors.length - 1];
      ctx.lineWidth = cfg.lineWidth + 1.5;
      ctx.beginPath(); ctx.moveTo(path[0].x, path[0].y); ctx.lineTo(path[1].x, path[1].y);
      ctx.stroke();
    } else {
      for (var i = 0; i < n - 1; i++) {
        var q = i / (n - 1);
        var p0 = path[i - 1] || path[i], p1 = path[i], p2 = path[i + 1], p3 = path[i + 2] || p2;
        ctx.globalAlpha = p1.life / p1.maxLife;
        ctx.strokeStyle = colors[Math.min(Math.floor(q * colors.length), colors.length - 1)];
        ctx.lineWidth = cfg.lineWidth + 1.5 * q;
        ctx.beginPath();
        ctx.moveTo(p1.x, p1.y);
        ctx.bezierCurveTo(p1.x + 0.15 * (p2.x - p0.x), p1.y + 0.15 * (p2.y - p0.y),
          p2.x - 0.15 * (p3.x - p1.x), p2.y - 0.15 * (p3.y - p1.y), p2.x, p2.y);
        ctx.stroke();
      }
    }
    ctx.restore();
  }

  function draw() {
    if (lastBox) {
      ctx.clearRect(Math.floor(lastBox.x0), Math.floor(lastBox.y0),
        Math.ceil(lastBox.x1 - lastBox.x0) + 1, Math.ceil(lastBox.y1 - lastBox.y0) + 1);
    }
    box = null;
    drawTrail();
    effectState.trailParticles.forEach(function (p) {
      var o = p.life / p.maxLife;
      ctx.save();
      ctx.fillStyle = 'rgba(76, 201, 240, ' + 0.75 * o + ')';
      ctx.shadowBlur = 4;
      ctx.shadowColor = 'rgba(76, 201, 240, ' + 0.45 * o + ')';
      circle(p.x, p.y, p.radius);
      ctx.restore();
    });
    effectState.particles.forEach(function (p) {
      var o = p.life / p.maxLife, color = p.color || '#FF6B6B';
      ctx.fillStyle = color.charAt(0) === '#' ? hexToRgba(color, Math.max(0, o)) : color;
      circle(p.x, p.y, p.radius);
    });
    effectState.ripples.forEach(function (r) {
      var o = r.life / r.maxLife;
      grow(r.x, r.y, r.radius + r.lineWidth);
      ctx.strokeStyle = withAlpha(r.color, o * r.initialAlpha);
      ctx.lineWidth = r.lineWidth;
      ctx.beginPath(); ctx.arc(r.x, r.y, r.radius, 0, TWO_PI); ctx.stroke();
    });
    effectState.hearts.forEach(function (h) {
      var o = h.life / h.maxLife, s = h.size;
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
    effectState.fireworks.forEach(function (f) {
      var o = f.life / f.maxLife, t;
      ctx.save();
      ctx.fillStyle = f.color;
      ctx.strokeStyle = f.color;
      ctx.shadowColor = f.color;
      if (f.kind === 'spiral') {
        ctx.globalAlpha = o;
        var g = f.radius * (1 + 0.3 * Math.sin(f.pulse));
        ctx.shadowBlur = 10;
        circle(f.x, f.y, g);
        ctx.shadowBlur = 0;
        ctx.globalAlpha = 0.6 * o;
        ctx.fillStyle = '#ffffff';
        circle(f.x, f.y, 0.4 * g);
      } else if (f.kind === 'burst') {
        ctx.globalAlpha = o; ctx.shadowBlur = 8; circle(f.x, f.y, f.radius);
      } else if (f.kind === 'sparkle') {
        t = o * (0.4 + 0.6 * Math.abs(Math.sin(f.twinkle)));
        ctx.globalAlpha = t; ctx.shadowBlur = 6; circle(f.x, f.y, f.radius);
        if (t > 0.5) cross(f.x, f.y, 2 * f.radius, 0.8);
      } else if (f.kind === 'stream') {
        ctx.globalAlpha = o; ctx.shadowBlur = 12; circle(f.x, f.y, f.radius);
        if (f.index > 0 && o > 0.3) {
          var ex = f.x - 0.5 * f.vx, ey = f.y - 0.5 * f.vy;
          grow(ex, ey, f.radius);
          var grad = ctx.createLinearGradient(f.x, f.y, ex, ey);
          grad.addColorStop(0, f.color);
          grad.addColorStop(1, f.color.replace(/[\d.]+\)$/, '0)'));
          ctx.strokeStyle = grad;
          ctx.lineCap = 'round';
          ctx.lineWidth = 0.8 * f.radius;
          ctx.beginPath(); ctx.moveTo(f.x, f.y); ctx.lineTo(ex, ey); ctx.stroke();
        }
      } else if (f.kind === 'substream') {
        ctx.globalAlpha = 0.8 * o; circle(f.x, f.y, f.radius);
      } else if (f.kind === 'stardust') {
        t = o * (0.3 + 0.7 * Math.abs(Math.sin(f.twinkle)));
        ctx.globalAlpha = t; ctx.shadowBlur = 6; circle(f.x, f.y, f.radius);
        if (t > 0.6) cross(f.x, f.y, 2 * f.radius, 0.5);
      }
      ctx.restore();
    });
    lastBox = box;
  }

  function idle() {
    return !effectState.trailPath.length && !effectState.trailParticles.length &&
      !effectState.particles.length && !effectState.ripples.length &&
      !effectState.hearts.length && !effectState.fireworks.length;
  }
  var running = false;
  // Starts the frames again when something new is to be drawn.
  function wake() {
    if (running) return;
    running = true;
    lastStep = performance.now();
    requestAnimationFrame(animate);
  }

  function animate() {
    if (window.EFFECT_CONFIG) {
      var now = performance.now();
      if (now - lastStep >= FRAME_TIME_MS) {
        lastStep = now;
        logicStep();
      }
      draw();
      // Nothing left and nothing on the canvas: no more frames until the next effect.
      if (idle() && !lastBox) {
        running = false;
        return;
      }
    }
    requestAnimationFrame(animate);
  }
  running = true;
  requestAnimationFrame(animate);
  console.log('✅ 渲染框架已就绪');
})();
)JS";
  // The view points at a literal with static storage, so it stays valid for the whole run and
  // callers need no copy. The script runs as soon as it is evaluated: a run appends a canvas,
  // creates its own item lists and loop, and replaces the `window` functions, so a second run on
  // the same page would leave two canvases and two loops. `window.EFFECT_CONFIG` may arrive later:
  // until then `__renderEffect` logs an error, `__addTrailPoint` returns without adding a point,
  // and `animate()` keeps asking for frames without stepping or drawing.
  return kScript;
}

}  // namespace brisko::click_show
