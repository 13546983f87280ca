import { describe, expect, it } from "vitest";
import {
  addRange,
  advancedSettings,
  defaultOutputPath,
  exportArgs,
  formatTime,
  moveRange,
  nearestKeyframe,
  rangeProblem,
  removeRange,
  withFormat,
} from "../src/logic/editor";

describe("kept ranges", () => {
  it("are added inside the video, moved and removed", () => {
    let r = addRange([], 1, null, 3);
    expect(r).toEqual([{ id: 1, start: 1, end: 3 }]);
    r = addRange(r, 2.5, 0.5, 3);
    expect(r[1]).toEqual({ id: 2, start: 0.5, end: 2.5 });
    r = moveRange(r, 1, -1, 9, 3);
    expect(r[0]).toEqual({ id: 1, start: 0, end: 3 });
    expect(removeRange(r, 1)).toEqual([{ id: 2, start: 0.5, end: 2.5 }]);
  });

  it("are refused when empty, reversed, past the end or overlapping", () => {
    const R = (start: number, end: number, id = 1) => ({ id, start, end });
    expect(rangeProblem([], 3)).toBe("请至少保留一个片段");
    expect(rangeProblem([R(2, 1)], 3)).toBe("片段 1 的结束时间必须晚于开始时间");
    expect(rangeProblem([R(1, 1)], 3)).toBe("片段 1 的结束时间必须晚于开始时间");
    expect(rangeProblem([R(0, 1), R(2, 4, 2)], 3)).toBe("片段 2 超出了视频的时长");
    expect(rangeProblem([R(2, 2.5), R(0, 2.2, 2)], 3)).toBe("片段 2 与片段 1 重叠");
    expect(rangeProblem([R(2, 2.5), R(0, 1, 2)], 3)).toBeNull();
  });
});

describe("export arguments", () => {
  it("name the output beside the source and follow the chosen format", () => {
    expect(defaultOutputPath("/v/录屏 1.mp4", null, "gif")).toBe("/v/录屏 1_剪辑.gif");
    expect(defaultOutputPath("/v/clip", "/out", "mp4")).toBe("/out/clip_剪辑.mp4");
    expect(withFormat("/v.d/clip_剪辑.mp4", "webm")).toBe("/v.d/clip_剪辑.webm");
    expect(withFormat("/v.d/clip", "mov")).toBe("/v.d/clip.mov");
  });

  it("send blank advanced fields as null and no settings when all are blank", () => {
    expect(advancedSettings({})).toBeNull();
    expect(advancedSettings({ frameRate: "  " })).toBeNull();
    const s = advancedSettings({ resolution: " 1280x720 ", audioBitrate: "128k" });
    expect(s).toMatchObject({ resolution: "1280x720", audioBitrate: "128k", videoCodec: "null", frameRate: "null" });
    const args = exportArgs("/v/a.mp4", [{ id: 1, start: 0, end: 1 }], "/v/o.mp4", null, "mp4", s);
    expect(args.videoFps).toBe(30);
    expect(args.ranges).toEqual([{ start: 0, end: 1, videoPath: null }]);
    expect(exportArgs("/v/a.mp4", [], "/o.mp4", 25, "mp4", null).videoFps).toBe(25);
  });

  it("snap to key frames and write times", () => {
    expect(nearestKeyframe([0, 1, 2], 1.4)).toBe(1);
    expect(nearestKeyframe([], 1.4)).toBe(1.4);
    expect(formatTime(61.25)).toBe("1:01.3");
    expect(formatTime(NaN)).toBe("0:00.0");
  });
});
