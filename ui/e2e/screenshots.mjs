// Takes a screenshot of every built page in both themes, in a plain WebKit browser with the
// stand-in host object. Writes test-artifacts/ui/<page>-<theme>.png.
//   node ui/e2e/screenshots.mjs [out-dir]
import { mkdir, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { serveDist } from "./serve.mjs";
import { startDriver } from "./driver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, "../../test-artifacts/ui");

export const PAGES = [
  ["screen-recorder", 370, 546],
  ["recording-toolbar", 280, 40],
  ["settings-window", 480, 600],
  ["help-window", 420, 360],
  ["system-monitor", 300, 55],
  ["sign-in", 370, 546],
  ["editor", 370, 300],
];

const server = await serveDist(join(here, "../dist"), join(here, "demo-host.js"));
const base = `http://127.0.0.1:${server.address().port}`;
const { driver, stop } = await startDriver();
await mkdir(out, { recursive: true });
let failed = false;
try {
  for (const theme of ["light", "dark"]) {
    await driver.get(`${base}/help-window`);
    await driver.executeScript(
      `localStorage.setItem("recordingSettings", JSON.stringify({ normal: { theme: arguments[0] } }));`,
      theme,
    );
    for (const [page, w, h] of PAGES) {
      await driver.manage().window().setRect({ width: w, height: h });
      await driver.get(`${base}/${page}`);
      // the toolbar counts down to its start; show it recording
      await sleep(page === "recording-toolbar" ? 3500 : 1200);
      const png = await driver.takeScreenshot();
      await writeFile(join(out, `${page}-${theme}.png`), png, "base64");
      const errs = await driver.executeScript("return document.getElementById('root').children.length");
      if (page !== "system-monitor" && errs === 0) {
        console.error(`page ${page} rendered nothing`);
        failed = true;
      }
    }
  }
  console.log(`screenshots in ${out}`);
} finally {
  await stop();
  server.close();
}
process.exit(failed ? 1 : 0);
