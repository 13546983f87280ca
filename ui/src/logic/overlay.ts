// Text and image overlays: the recorder stores what an overlay shows under a key made from a
// fresh id and asks the native side for the overlay's window; the overlay page reads the entry
// once and removes it.
import { storage } from "../store/local";

export const textOverlayKey = (id: string) => `textWatermarkConfig_${id}`;
export const imageOverlayKey = (id: string) => `selectedImageInfo_${id}`;

export interface TextOverlayConfig {
  text: string;
  color: string;
  fontSize: number;
  opacity: number;
  width: number;
  height: number;
}

export interface ImageOverlayInfo {
  /** The picture as a data: address of an image type. */
  dataUrl: string;
  name: string;
  opacity: number;
  width: number;
  height: number;
}

/** Font sizes the text dialog offers, in CSS pixels. */
export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 200;
/** Larger pictures do not fit the pages' shared storage. */
export const IMAGE_BYTES_MAX = 3 * 1024 * 1024;

/** A fresh overlay id: the current time in milliseconds. */
export function newOverlayId(now: () => number = Date.now): string {
  return String(now());
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Characters outside Latin-1 are drawn about twice as wide as the others. */
function textWidthEm(line: string): number {
  let w = 0;
  for (const ch of line) w += (ch.codePointAt(0) ?? 0) > 0xff ? 1 : 0.6;
  return w;
}

/** The text overlay's window size for a text at a font size (logical pixels). */
export function textOverlaySize(text: string, fontSize: number): { width: number; height: number } {
  const lines = text.split("\n");
  const widest = Math.max(...lines.map(textWidthEm));
  return {
    width: clamp(Math.ceil(widest * fontSize + 48), 100, 1920),
    height: clamp(Math.ceil(lines.length * fontSize * 1.3 + 40), 100, 1080),
  };
}

/** The image overlay's window size: the picture fitted into 400 x 400, never under 10. */
export function imageOverlaySize(naturalWidth: number, naturalHeight: number): { width: number; height: number } {
  if (!(naturalWidth > 0) || !(naturalHeight > 0)) return { width: 400, height: 400 };
  const scale = Math.min(1, 400 / naturalWidth, 400 / naturalHeight);
  return {
    width: clamp(Math.round(naturalWidth * scale), 10, 1920),
    height: clamp(Math.round(naturalHeight * scale), 10, 1920),
  };
}

/** Checks a text overlay before it is stored: the error text, or null. */
export function textOverlayError(text: string, fontSize: number): string | null {
  if (text.trim() === "") return "请输入水印文字";
  if (!Number.isFinite(fontSize) || fontSize < FONT_SIZE_MIN || fontSize > FONT_SIZE_MAX) {
    return `字号须在 ${FONT_SIZE_MIN} 到 ${FONT_SIZE_MAX} 之间`;
  }
  return null;
}

/** Checks a picked file before it is read: the error text, or null. */
export function imageFileError(file: { type: string; size: number }): string | null {
  if (!file.type.startsWith("image/")) return "所选文件不是图片";
  if (file.size > IMAGE_BYTES_MAX) return `图片太大，无法显示（最大 ${IMAGE_BYTES_MAX / 1024 / 1024} MB）`;
  return null;
}

/** Reads the entry under `key` and removes it: the parsed value, or null. */
export function takeStored(key: string): unknown {
  const s = storage();
  const raw = s.getItem(key);
  if (raw === null) return null;
  s.removeItem(key);
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return null;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export function parseTextOverlay(v: unknown): TextOverlayConfig | null {
  if (!isObject(v) || typeof v.text !== "string" || v.text.trim() === "") return null;
  return {
    text: v.text,
    color: typeof v.color === "string" ? v.color : "#ffffff",
    fontSize: clamp(num(v.fontSize, 32), FONT_SIZE_MIN, FONT_SIZE_MAX),
    opacity: clamp(num(v.opacity, 1), 0.05, 1),
    width: num(v.width, 400),
    height: num(v.height, 300),
  };
}

export function parseImageOverlay(v: unknown): ImageOverlayInfo | null {
  if (!isObject(v) || typeof v.dataUrl !== "string" || !/^data:image\/[a-z0-9.+-]+;base64,/i.test(v.dataUrl)) {
    return null;
  }
  return {
    dataUrl: v.dataUrl,
    name: typeof v.name === "string" ? v.name : "",
    opacity: clamp(num(v.opacity, 1), 0.05, 1),
    width: num(v.width, 400),
    height: num(v.height, 400),
  };
}

/** Stores an overlay's entry and asks for its window; the entry goes again when that fails. */
export async function openOverlay(
  kind: "text" | "image",
  id: string,
  value: TextOverlayConfig | ImageOverlayInfo,
  invoke: (cmd: "show_text_display_window" | "show_image_display_window", args: { id: string; width: number; height: number }) => Promise<unknown>,
): Promise<void> {
  const key = kind === "text" ? textOverlayKey(id) : imageOverlayKey(id);
  try {
    storage().setItem(key, JSON.stringify(value));
  } catch {
    throw new Error(kind === "image" ? "图片太大，无法显示" : "无法保存水印设置");
  }
  try {
    await invoke(kind === "text" ? "show_text_display_window" : "show_image_display_window", {
      id,
      width: value.width,
      height: value.height,
    });
  } catch (e) {
    storage().removeItem(key);
    throw e;
  }
}
