// The rectangle drawn on the capture-area window, and the area target it becomes.
import type { ScreenCaptureTarget } from "../ipc/types";

/** What the native side tells the window about the screen it covers (`capture-screen-info`). */
export interface CaptureScreenInfo {
  screen_id: number;
  screen_name: string;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scale_factor: number;
}

/** A rectangle in the page's CSS pixels. */
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The rectangle spanned by two corners, cut to the page. */
export function spanned(ax: number, ay: number, bx: number, by: number, pageWidth: number, pageHeight: number): Rect {
  const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), max);
  const x1 = clamp(Math.min(ax, bx), pageWidth);
  const y1 = clamp(Math.min(ay, by), pageHeight);
  const x2 = clamp(Math.max(ax, bx), pageWidth);
  const y2 = clamp(Math.max(ay, by), pageHeight);
  return { x: x1, y: y1, width: x2 - x1, height: y2 - y1 };
}

/** The rectangle moved by (dx, dy), kept inside the page. */
export function moved(r: Rect, dx: number, dy: number, pageWidth: number, pageHeight: number): Rect {
  const x = Math.min(Math.max(r.x + dx, 0), Math.max(pageWidth - r.width, 0));
  const y = Math.min(Math.max(r.y + dy, 0), Math.max(pageHeight - r.height, 0));
  return { ...r, x, y };
}

export type Handle = "nw" | "ne" | "sw" | "se";

/** The rectangle with one corner dragged to (px, py); the opposite corner stays. */
export function resized(r: Rect, handle: Handle, px: number, py: number, pageWidth: number, pageHeight: number): Rect {
  const fixedX = handle === "nw" || handle === "sw" ? r.x + r.width : r.x;
  const fixedY = handle === "nw" || handle === "ne" ? r.y + r.height : r.y;
  return spanned(fixedX, fixedY, px, py, pageWidth, pageHeight);
}

/**
 * The area target of a rectangle: physical pixels from the screen's top-left corner, the size
 * rounded up to even numbers (what the encoder needs) without leaving the screen. Nothing for a
 * rectangle that is empty in physical pixels.
 */
export function areaTarget(r: Rect, pageWidth: number, pageHeight: number, info: CaptureScreenInfo): ScreenCaptureTarget | null {
  if (pageWidth <= 0 || pageHeight <= 0) return null;
  const sx = info.size.width / pageWidth;
  const sy = info.size.height / pageHeight;
  let x = Math.round(r.x * sx);
  let y = Math.round(r.y * sy);
  let width = Math.round(r.width * sx);
  let height = Math.round(r.height * sy);
  if (width <= 0 || height <= 0) return null;
  width += width % 2;
  height += height % 2;
  width = Math.min(width, info.size.width - (info.size.width % 2));
  height = Math.min(height, info.size.height - (info.size.height % 2));
  x = Math.min(Math.max(x, 0), info.size.width - width);
  y = Math.min(Math.max(y, 0), info.size.height - height);
  return { variant: "area", screen: info.screen_id, bounds: { x, y, width, height } };
}
