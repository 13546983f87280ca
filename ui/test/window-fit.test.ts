import { describe, expect, it } from "vitest";
import { grownToFit } from "../src/logic/window-fit";

describe("a window grown to fit its page", () => {
  const bar = { x: 830, y: 960, width: 260, height: 40 };
  it.each([
    ["fits: stays", { width: 260, height: 40 }, null],
    ["smaller content: stays", { width: 120, height: 20 }, null],
    ["wider: grows about its middle", { width: 300, height: 40 }, { x: 810, y: 960, width: 300, height: 40 }],
    ["a fraction wider: a whole pixel more", { width: 260.2, height: 40 }, { x: 830, y: 960, width: 261, height: 40 }],
    ["taller: grows upwards from its bottom", { width: 340, height: 190 }, { x: 790, y: 810, width: 340, height: 190 }],
  ])("%s", (_, need, want) => {
    expect(grownToFit(bar, need)).toEqual(want);
  });
});
