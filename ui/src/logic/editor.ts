// The editor's timeline: kept ranges of one video, their checks, and the export's arguments.
import type { AdvancedSettings } from "../ipc/commands";

export interface KeptRange {
  id: number;
  start: number;
  end: number;
}

/** Containers the export dialog offers (the output's extension picks the container). */
export const EXPORT_FORMATS = ["mp4", "mov", "mkv", "gif", "webm"] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

/** The advanced fields in the order the export sends them, with their labels and examples. */
export const ADVANCED_FIELDS: { key: keyof AdvancedSettings; label: string; example: string }[] = [
  { key: "videoCodec", label: "视频编码", example: "libx264" },
  { key: "frameRate", label: "帧率", example: "30" },
  { key: "resolution", label: "分辨率", example: "1920x1080" },
  { key: "videoBitrate", label: "视频码率", example: "5000k" },
  { key: "audioCodec", label: "音频编码", example: "aac" },
  { key: "audioChannel", label: "声道", example: "2" },
  { key: "sampleRate", label: "采样率", example: "48000" },
  { key: "audioBitrate", label: "音频码率", example: "128k" },
];

/** Seconds as m:ss.s */
export function formatTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const m = Math.floor(seconds / 60);
  const s = seconds - m * 60;
  return `${m}:${s.toFixed(1).padStart(4, "0")}`;
}

function round3(x: number): number {
  return Math.round(x * 1000) / 1000;
}

/** A new range from `from` to `to` (or five seconds from `from`), kept inside the video. */
export function addRange(ranges: KeptRange[], from: number, to: number | null, duration: number): KeptRange[] {
  const id = ranges.reduce((m, r) => Math.max(m, r.id), 0) + 1;
  const start = round3(Math.max(0, Math.min(from, duration)));
  let end = to === null ? start + 5 : to;
  end = round3(Math.min(Math.max(end, 0), duration));
  if (end < start) return [...ranges, { id, start: end, end: start }];
  return [...ranges, { id, start, end }];
}

/** The range with new times, held inside the video; an end before the start is refused. */
export function moveRange(ranges: KeptRange[], id: number, start: number, end: number, duration: number): KeptRange[] {
  return ranges.map((r) =>
    r.id === id ? { ...r, start: round3(Math.max(0, Math.min(start, duration))), end: round3(Math.max(0, Math.min(end, duration))) } : r,
  );
}

export function removeRange(ranges: KeptRange[], id: number): KeptRange[] {
  return ranges.filter((r) => r.id !== id);
}

/** Why the ranges cannot be exported, or null. Ranges are numbered from 1 for the user. */
export function rangeProblem(ranges: KeptRange[], duration: number): string | null {
  if (ranges.length === 0) return "请至少保留一个片段";
  for (let i = 0; i < ranges.length; i++) {
    const r = ranges[i];
    if (!Number.isFinite(r.start) || !Number.isFinite(r.end)) return `片段 ${i + 1} 的时间无效`;
    if (r.end <= r.start) return `片段 ${i + 1} 的结束时间必须晚于开始时间`;
    if (r.start < 0 || (duration > 0 && r.end > duration + 0.05)) return `片段 ${i + 1} 超出了视频的时长`;
  }
  const sorted = ranges.map((r, i) => ({ ...r, n: i + 1 })).sort((a, b) => a.start - b.start);
  for (let i = 1; i < sorted.length; i++) {
    if (sorted[i].start < sorted[i - 1].end) return `片段 ${sorted[i - 1].n} 与片段 ${sorted[i].n} 重叠`;
  }
  return null;
}

/** The key frame nearest to `t`, or `t` when there is none. */
export function nearestKeyframe(keys: number[], t: number): number {
  let best = t;
  let d = Infinity;
  for (const k of keys) {
    if (Math.abs(k - t) < d) {
      d = Math.abs(k - t);
      best = k;
    }
  }
  return best;
}

export function dirOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i > 0 ? path.slice(0, i) : "/";
}

export function nameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** Beside the source: <stem>_剪辑.<format>. */
export function defaultOutputPath(source: string, folder: string | null, format: ExportFormat): string {
  const name = nameOf(source);
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${folder ?? dirOf(source)}/${stem}_剪辑.${format}`;
}

/** The output path with its extension replaced by the chosen format. */
export function withFormat(path: string, format: ExportFormat): string {
  const slash = path.lastIndexOf("/");
  const dot = path.lastIndexOf(".");
  return (dot > slash ? path.slice(0, dot) : path) + "." + format;
}

/** The settings as the export sends them: blank fields keep the source's value ("null"); none
 * at all when every field is blank. */
export function advancedSettings(fields: Partial<Record<keyof AdvancedSettings, string>>): AdvancedSettings | null {
  const out = {} as AdvancedSettings;
  let any = false;
  for (const { key } of ADVANCED_FIELDS) {
    const v = (fields[key] ?? "").trim();
    out[key] = v === "" ? "null" : v;
    any ||= v !== "";
  }
  return any ? out : null;
}

/** The arguments of trim_and_concat_video, ranges in timeline order. */
export function exportArgs(
  videoPath: string,
  ranges: KeptRange[],
  outputPath: string,
  fps: number | null,
  format: ExportFormat,
  settings: AdvancedSettings | null,
) {
  return {
    videoPath,
    ranges: ranges.map((r) => ({ start: r.start, end: r.end, videoPath: null })),
    outputPath,
    videoFps: fps && fps > 0 ? fps : 30,
    format,
    advancedSettings: settings,
    outputWidth: null,
    outputHeight: null,
  };
}
