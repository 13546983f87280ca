// The size a small window needs to show all of its page, and where it goes when it grows.

export interface WindowRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * The window grown to at least `need` (its own units), or null when it is large enough already.
 * It grows about its horizontal middle and upwards from its bottom edge, so that a bar centred
 * near the bottom of the screen stays centred and on the screen.
 */
export function grownToFit(win: WindowRect, need: { width: number; height: number }): WindowRect | null {
  const width = Math.max(win.width, Math.ceil(need.width));
  const height = Math.max(win.height, Math.ceil(need.height));
  if (width === win.width && height === win.height) return null;
  return { x: Math.round(win.x - (width - win.width) / 2), y: win.y - (height - win.height), width, height };
}
