// The binary frame messages of the native camera service: RGBA pixels, then three
// little-endian u32 values: bytes per row, height, width.
import type { CameraDisplayStyle } from "../ipc/types";

export interface CameraFrameMessage {
  width: number;
  height: number;
  pixels: Uint8ClampedArray<ArrayBuffer>;
}

/** The frame a message carries, or null when the message is not a whole frame. */
export function parseFrameMessage(data: ArrayBuffer): CameraFrameMessage | null {
  if (data.byteLength < 12) return null;
  const trailer = new DataView(data, data.byteLength - 12, 12);
  const rowBytes = trailer.getUint32(0, true);
  const height = trailer.getUint32(4, true);
  const width = trailer.getUint32(8, true);
  if (width === 0 || height === 0 || rowBytes !== width * 4) return null;
  if (rowBytes * height !== data.byteLength - 12) return null;
  return { width, height, pixels: new Uint8ClampedArray(data, 0, rowBytes * height) };
}

/** The overlay's shape for a style; null draws nothing. */
export function overlayRadius(style: CameraDisplayStyle): string | null {
  if (style === "off") return null;
  return style === "circle" ? "50%" : "12px";
}

export const CAMERA_STYLES: { value: CameraDisplayStyle; label: string }[] = [
  { value: "rectangle", label: "矩形" },
  { value: "circle", label: "圆形" },
  { value: "off", label: "关闭" },
];
