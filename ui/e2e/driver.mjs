// Starts WebKitWebDriver (and an X server when none is set) and opens a WebDriver session.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { setTimeout as sleep } from "node:timers/promises";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startDriver({ binary, args } = {}) {
  const children = [];
  const env = { ...process.env };
  if (!env.DISPLAY) {
    const display = `:${90 + Math.floor(Math.random() * 100)}`;
    children.push(spawn("Xvfb", [display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], { stdio: "ignore" }));
    env.DISPLAY = display;
    await sleep(800);
  }
  const port = await freePort();
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: process.env.BRISKO_E2E_VERBOSE ? "inherit" : "ignore" });
  children.push(driverProc);
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 50; i++) {
    try {
      const r = await fetch(`${url}/status`);
      if (r.ok) break;
    } catch {
      // not up yet
    }
    await sleep(100);
  }
  const options = binary ? { binary, args: args ?? ["--automation"] } : {};
  const caps = new Capabilities({ "webkitgtk:browserOptions": options });
  const session = WebDriver.createSession(new Executor(new HttpClient(url)), caps);
  // A program that does not allow automation never answers; do not wait forever.
  const driver = await Promise.race([
    session,
    sleep(30_000).then(() => {
      throw new Error("WebDriver session did not start within 30 s");
    }),
  ]);
  const stop = async () => {
    try {
      await driver.quit();
    } catch {
      // already gone
    }
    for (const c of children.reverse()) c.kill("SIGTERM");
  };
  return { driver, stop, env };
}
