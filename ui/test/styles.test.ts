// The style sheet is plain CSS: every rule closes before the next one starts. A lost closing
// brace does not break the build, it nests the rest of the sheet under the open rule (the
// bundler reads it as CSS nesting), so every page styled further down loses its styles.
import { describe, expect, it } from "vitest";
import sheet from "../src/styles/app.css?raw";

// Selectors of rules that open inside another rule, with their line; @-rules may hold rules.
function nestedRules(css: string): string[] {
  const found: string[] = [];
  const open: string[] = [];
  let line = 1;
  let head = "";
  for (let i = 0; i < css.length; i++) {
    if (css.startsWith("/*", i)) {
      const end = css.indexOf("*/", i + 2);
      const stop = end < 0 ? css.length : end + 2;
      line += css.slice(i, stop).split("\n").length - 1;
      i = stop - 1;
      continue;
    }
    const c = css[i];
    if (c === "\n") line++;
    if (c === "{") {
      const selector = head.trim();
      if (open.length > 0 && !open[open.length - 1].startsWith("@")) found.push(`${line}: ${selector}`);
      open.push(selector);
      head = "";
    } else if (c === "}") {
      open.pop();
      head = "";
    } else if (c === ";") {
      head = "";
    } else {
      head += c;
    }
  }
  if (open.length > 0) found.push(`end of sheet: ${open.join(" > ")} still open`);
  return found;
}

describe("style sheet", () => {
  it("finds a rule left open", () => {
    expect(nestedRules(".a {\n  flex: 1;\n.b {\n  color: red;\n}\n")).toEqual([
      "3: .b",
      "end of sheet: .a still open",
    ]);
    expect(nestedRules("@media (x) {\n  .a { color: red; }\n}\n@keyframes k { to { opacity: 0; } }")).toEqual([]);
  });

  it("has no rule inside another rule", () => {
    expect(nestedRules(sheet)).toEqual([]);
  });
});
