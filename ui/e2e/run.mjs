// End-to-end tests against the real program, driven by WebKitWebDriver:
//  1. every built page in both themes, kept as screenshots (test-artifacts/ui-e2e/);
//  2. a 3 s screen recording started from the recorder page and stopped from the toolbar,
//     which must leave a playable MP4 in the output folder;
//  3. the recording toolbar page on its own 280 x 40 bar in both themes: countdown, recording,
//     stop; in the light theme with a pause, so that the pieces are joined;
//  4. the recorder's scheduling dialog against the program's scheduler: a daily recording is
//     added, paused, resumed and removed, each step seen in the stored tasks;
//  5. a scheduled recording of a few seconds, as the dialog stores it, which the recorder and its
//     toolbar start and stop by themselves, leaving a playable MP4 in the output folder.
// Skips (exit 0) when the program or the driver is not there.
//   BRISKO_BUILD_DIR=build-test node ui/e2e/run.mjs
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { By, Key, until } from "selenium-webdriver";
import { startDriver } from "./driver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const build = resolve(process.env.BRISKO_BUILD_DIR ?? join(root, "build-test"));
const binary = join(build, "brisko_ravo");
const artifacts = join(root, "test-artifacts/ui-e2e");
const ORIGIN = "brisko://localhost";

function which(cmd) {
  try {
    execFileSync("sh", ["-c", `command -v ${cmd}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// A look at the page that may meet it while it renders again (elements replaced between two
// calls, a window that has just closed): answers false then, to be asked again.
function rerendered(look) {
  return async () => {
    try {
      return await look();
    } catch (e) {
      if (e && (e.name === "StaleElementReferenceError" || e.name === "NoSuchWindowError")) return false;
      throw e;
    }
  };
}

if (!existsSync(binary) || !which("WebKitWebDriver")) {
  console.log(`e2e: skipped (${existsSync(binary) ? "no WebKitWebDriver" : `no program at ${binary}`})`);
  process.exit(0);
}

const PAGES = [
  ["screen-recorder", 370, 546],
  ["settings-window", 480, 600],
  ["help-window", 420, 360],
  ["system-monitor", 300, 55],
  ["sign-in", 370, 546],
];

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`e2e: ${ok ? "ok" : "FAILED"} - ${what}`);
}

/** Runs one command through the page's bridge: {ok, value} or {ok: false, error}. */
async function invoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__BRISKO__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (e) => done({ ok: false, error: String(e && e.message ? e.message : e) }));`,
    cmd,
    args,
  );
}

function findMp4(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((f) => f.endsWith(".mp4"))
    .map((f) => join(folder, f));
}

function probeDuration(file) {
  try {
    const out = execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json", file], { encoding: "utf8" });
    const j = JSON.parse(out);
    return { duration: Number(j.format?.duration ?? 0), video: (j.streams ?? []).some((s) => s.codec_type === "video") };
  } catch {
    return { duration: 0, video: false };
  }
}

async function shot(driver, name) {
  await writeFile(join(artifacts, `${name}.png`), await driver.takeScreenshot(), "base64");
}

async function clickWhenThere(driver, css, timeout = 60_000) {
  const el = await driver.wait(until.elementLocated(By.css(css)), timeout);
  await driver.wait(until.elementIsEnabled(el), timeout);
  await el.click();
}

/** One recording run by the toolbar page alone; in the light theme with a pause and a join. */
async function toolbarRecording(driver, theme, out) {
  mkdirSync(out, { recursive: true });
  await driver.manage().window().setRect({ width: 370, height: 546 });
  await driver.get(`${ORIGIN}/screen-recorder`);
  await driver.executeScript(`localStorage.setItem("recordingSettings", JSON.stringify({ normal: { theme: arguments[0] } }));`, theme);
  const screens = await invoke(driver, "refresh_screens");
  const screenId = screens.ok ? screens.value.screens[0]?.id : undefined;
  check(screenId !== undefined, `a screen to record (${screens.ok ? "" : screens.error})`);
  if (screenId === undefined) return;
  const params = {
    captureTarget: { variant: "screen", id: screenId },
    captureSystemAudio: false,
    captureMicrophone: false,
    microphoneDevice: null,
    systemAudioDevice: null,
    appProcessId: null,
    appIncludeTree: true,
    recordingSettings: {
      video: { frame_rate: 30, quality: "web", preset: "ultrafast", resolution: "captured", format: "mp4" },
      audio: { sample_rate: 48000, bitrate: 128, mic_noise_reduction: false, microphone_volume_db: 0, system_audio_volume_db: 0 },
    },
    outputPath: join(out, "录屏_toolbar.mp4"),
    recordingMode: "screen",
    isTimerRecordingEnabled: false,
    timerRecordingDuration: null,
    recordingId: null,
    screenshotFormat: "png",
    hideDesktopIcons: false,
    hideTaskbar: false,
    yellowBorder: false,
    isAudioOnly: false,
    isTriggeredByShortcut: false,
    isGameMode: false,
  };
  const set = await invoke(driver, "set_recording_params_cmd", { params });
  check(set.ok, `the recording parameters are handed over (${set.ok ? "" : set.error})`);
  if (!set.ok) return;

  await driver.manage().window().setRect({ width: 280, height: 40 });
  await driver.get(`${ORIGIN}/recording-toolbar`);
  await driver.wait(until.elementLocated(By.css(".countdown")), 60_000);
  await shot(driver, `recording-toolbar-countdown-${theme}`);
  await driver.wait(until.elementLocated(By.css(".elapsed")), 60_000);
  const counted = await driver
    .wait(async () => (await driver.findElement(By.css(".elapsed")).getText()) !== "00:00", 60_000)
    .then(() => true, () => false);
  check(counted, `the toolbar counts the recorded time (${theme})`);
  await shot(driver, `recording-toolbar-${theme}`);

  const paused = theme === "light";
  if (paused) {
    await sleep(1000);
    await clickWhenThere(driver, 'button[title="暂停"]');
    await clickWhenThere(driver, 'button[title="继续"]');
    await driver.wait(until.elementLocated(By.css('button[title="暂停"]')), 60_000);
    await sleep(2000);
  } else {
    await sleep(1500);
  }
  await clickWhenThere(driver, 'button[title="停止录制"]');
  if (paused) {
    await driver.wait(until.elementLocated(By.css("[role=dialog]")), 60_000);
    await sleep(300);
    await shot(driver, `recording-toolbar-pieces-${theme}`);
    const keep = await driver.findElements(By.xpath('//button[normalize-space()="合并并保留片段"]'));
    check(keep.length === 1, "the toolbar asks whether to keep the pieces");
    if (!keep.length) return;
    await keep[0].click();
  }
  const end = await driver.wait(until.elementLocated(By.css(".export-panel, .session-bar.failed")), 60_000);
  await sleep(300);
  await shot(driver, `recording-toolbar-finished-${theme}`);
  const failed = (await end.getAttribute("class")).includes("failed");
  check(!failed, `the toolbar finishes the recording (${failed ? await end.getText() : "ok"})`);

  const joined = join(out, "录屏_toolbar.mp4");
  const p = probeDuration(joined);
  if (paused) {
    const folder = join(out, "录屏_toolbar");
    const pieces = existsSync(folder) ? readdirSync(folder).sort() : [];
    check(pieces.join(",") === "片段1.mp4,片段2.mp4", `the pieces 片段1.mp4 and 片段2.mp4 are kept in their folder (${pieces.join(", ") || "none"})`);
    check(p.video && p.duration >= 3, `the joined file plays as video of both pieces (${p.duration.toFixed(2)} s)`);
  } else {
    check(p.video && p.duration >= 1, `the toolbar's recording plays as video (${p.duration.toFixed(2)} s)`);
  }
}

/** Waits until the stored tasks satisfy `test`; the last list seen. */
async function tasksUntil(driver, test, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  let tasks = [];
  while (Date.now() < deadline) {
    const r = await invoke(driver, "scheduler_get_all_tasks");
    tasks = r.ok ? r.value : [];
    if (test(tasks)) return tasks;
    await sleep(200);
  }
  return tasks;
}

const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(text())='${text}']`);

async function scheduleDialog(driver) {
  await driver.manage().window().setRect({ width: 370, height: 700 });
  await driver.get(`${ORIGIN}/screen-recorder`);
  await driver.wait(until.elementLocated(By.css(".recorder-page")), 60_000);
  const open = await driver.wait(until.elementLocated(byText("button", "定时录制")), 60_000);
  await open.click();
  await clickWhenThere(driver, `div[aria-label="重复"] button:nth-child(2)`);
  // two hours ahead: the task must not come due while the test runs
  const at = new Date(Date.now() + 2 * 3600_000);
  const type = async (css, text) => {
    const el = await driver.wait(until.elementLocated(By.css(css)), 60_000);
    await el.sendKeys(Key.END, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, text);
  };
  await type('input[aria-label="小时"]', String(at.getHours()));
  await type('input[aria-label="分钟"]', String(at.getMinutes()));
  await (await driver.findElement(byText("button", "添加定时任务"))).click();
  let tasks = await tasksUntil(driver, (t) => t.length === 2);
  if (tasks.length !== 2) {
    const shown = await driver.findElements(By.css(".schedule-form .error-text"));
    console.log(`e2e: the dialog says: ${shown.length ? await shown[0].getText() : "(nothing)"}`);
    await shot(driver, "schedule-dialog-failed");
  }
  const hh = String(at.getHours()).padStart(2, "0");
  const mm = String(at.getMinutes()).padStart(2, "0");
  check(
    tasks.length === 2 && tasks.some((t) => t.config.command === "show_recording_toolbar_window" && t.config.schedule.time === `${hh}:${mm}:00`),
    `the dialog adds a daily start and stop task at ${hh}:${mm} (${JSON.stringify(tasks.map((t) => t.config.schedule))})`,
  );
  const next = await driver.wait(until.elementLocated(By.css(".task-list .task-next")), 60_000);
  const nextText = await next.getText();
  check(nextText.includes(`${hh}:${mm}`), `the list shows the next run in local time (${nextText})`);
  await shot(driver, "schedule-dialog-light");
  await clickWhenThere(driver, ".task-list button:not(.danger)");
  tasks = await tasksUntil(driver, (t) => t.length === 2 && t.every((x) => !x.config.enabled));
  check(tasks.length === 2 && tasks.every((x) => !x.config.enabled), "pausing disables both tasks");
  await driver.wait(until.elementLocated(byText("button", "恢复")), 60_000);
  await (await driver.findElement(byText("button", "恢复"))).click();
  tasks = await tasksUntil(driver, (t) => t.length === 2 && t.every((x) => x.config.enabled));
  check(tasks.length === 2 && tasks.every((x) => x.config.enabled), "resuming enables both tasks");
  await driver.wait(until.elementLocated(byText("button", "暂停")), 60_000);
  await clickWhenThere(driver, ".task-list button.danger");
  tasks = await tasksUntil(driver, (t) => t.length === 0);
  check(tasks.length === 0, "removing deletes both tasks");
  await driver.wait(until.elementLocated(byText("li", "暂无定时任务")), 60_000);
  check(true, "the dialog lists no task any more");
}

async function scheduledRecording(driver, out) {
  mkdirSync(out, { recursive: true });
  // A toolbar left open on its finished recording is shown again as it is: close those of the
  // steps above, as their user would.
  for (const handle of await driver.getAllWindowHandles()) {
    if (handle === mainHandle) continue;
    await driver.switchTo().window(handle);
    await driver.close();
  }
  await driver.switchTo().window(mainHandle);
  await driver.manage().window().setRect({ width: 370, height: 546 });
  await driver.get(`${ORIGIN}/screen-recorder`);
  await driver.executeScript(`localStorage.setItem("outputDir", arguments[0])`, out);
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css(".start-button")), 60_000);
  await driver.wait(rerendered(async () => (await driver.findElements(By.css('select[aria-label="屏幕"] option'))).length > 0), 60_000);
  // The two tasks of a one-time recording as the dialog makes them, seconds apart (the start's
  // countdown and toolbar may take a while on a busy machine; the stop comes well after).
  const now = Date.now();
  const recordingId = `scheduled_${now}_e2etest01`;
  const task = (id, at, command, params) => ({
    id, name: "e2e", description: null, schedule: { type: "dateTime", timestamp_ms: at }, command, params, maxRetries: 0, enabled: true,
  });
  const added = [
    await invoke(driver, "scheduler_add_task", { config: task(`scheduled_recording_start_${now}`, now + 3000, "show_recording_toolbar_window", { recordingId }) }),
    await invoke(driver, "scheduler_add_task", { config: task(`scheduled_recording_stop_${now}`, now + 20_000, "stop_recording_with_id", { recordingId, afterRecordingAction: "none" }) }),
  ];
  check(added.every((r) => r.ok), `the scheduled pair is stored (${JSON.stringify(added)})`);
  // Both tasks run (each one-shot task is removed after its run), then the file is written.
  const left = await tasksUntil(driver, (t) => t.length === 0, 60_000);
  check(left.length === 0, "both scheduled tasks ran");
  let files = [];
  for (let i = 0; i < 240 && files.length === 0; i++) {
    files = findMp4(out).filter((f) => statSync(f).size > 0 && probeDuration(f).video);
    if (!files.length) await sleep(250);
  }
  check(files.length === 1, `the scheduled recording left one MP4 (${files.join(", ") || "none"})`);
  if (files.length) {
    const p = probeDuration(files[0]);
    check(p.duration >= 1 && p.duration <= 17, `the scheduled MP4 plays as video of its few seconds (${p.duration.toFixed(2)} s)`);
  }
  const still = await invoke(driver, "is_recording");
  check(still.ok && still.value === false, "no recording runs after the scheduled stop");
}

const home = mkdtempSync(join(tmpdir(), "brisko-e2e-"));
// The program gets the driver's environment: keep its settings and data in a fresh folder.
process.env.HOME = home;
process.env.XDG_CONFIG_HOME = join(home, ".config");
process.env.XDG_DATA_HOME = join(home, ".local/share");
process.env.XDG_CACHE_HOME = join(home, ".cache");
// Leak reports of the web engine at exit are not what this test looks at.
process.env.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS ? process.env.ASAN_OPTIONS + ":" : ""}detect_leaks=0`;
// Not a first launch: no capture self-test and no restart under the driver.
mkdirSync(join(home, ".config/brisko-ravo"), { recursive: true });
mkdirSync(join(home, ".local/share/brisko-ravo"), { recursive: true });
writeFileSync(join(home, ".config/brisko-ravo/.first_launch_completed"), "e2e");
writeFileSync(join(home, ".local/share/brisko-ravo/.capture_engine_status"), "supported");
let mainHandle = null;
const { driver, stop } = await startDriver({ binary, args: ["--automation"] });
try {
  await driver.manage().setTimeouts({ script: 20_000 }).catch(() => {});
  mainHandle = await driver.getWindowHandle();
  await driver.get(`${ORIGIN}/screen-recorder`);
  await driver.wait(until.elementLocated(By.css(".recorder-page")), 60_000);
  check(true, "the recorder opens");
  const hasBridge = await driver.executeScript("return typeof window.__BRISKO__ === 'object' && !!window.__BRISKO__.invoke");
  check(hasBridge, "the page has the program's bridge");

  // 1. screenshots of every built page in both themes
  await mkdir(artifacts, { recursive: true });
  for (const theme of ["light", "dark"]) {
    await driver.executeScript(`localStorage.setItem("recordingSettings", JSON.stringify({ normal: { theme: arguments[0] } }));`, theme);
    for (const [page, w, h] of PAGES) {
      await driver.manage().window().setRect({ width: w, height: h });
      await driver.get(`${ORIGIN}/${page}`);
      await sleep(page === "recording-toolbar" ? 500 : 1000);
      const rendered = await driver.executeScript(`return document.documentElement.dataset.theme`);
      check(rendered === theme, `${page} in the ${theme} theme`);
      await writeFile(join(artifacts, `${page}-${theme}.png`), await driver.takeScreenshot(), "base64");
    }
  }
  await driver.executeScript(`localStorage.removeItem("recordingSettings")`);

  // 2. a recording from the page alone
  await driver.manage().window().setRect({ width: 370, height: 546 });
  await driver.get(`${ORIGIN}/screen-recorder`);
  const out = join(home, "recordings");
  mkdirSync(out, { recursive: true });
  await driver.executeScript(`localStorage.setItem("outputDir", arguments[0])`, out);
  await driver.navigate().refresh();
  const startButton = await driver.wait(until.elementLocated(By.css(".start-button")), 60_000);
  await driver.wait(until.elementIsEnabled(startButton), 60_000);
  // let the screen list arrive
  await driver.wait(rerendered(async () => (await driver.findElements(By.css('select[aria-label="屏幕"] option'))).length > 0 &&
    !(await driver.findElement(By.css('select[aria-label="屏幕"]')).getAttribute("disabled"))), 60_000);
  const main = await driver.getWindowHandle();
  await startButton.click();

  // the toolbar shows the countdown, then the recording; find its window (or the recorder's own controls)
  let stopButton = null;
  let stopInToolbarWindow = false;
  const deadline = Date.now() + 60_000;
  while (!stopButton && Date.now() < deadline) {
    for (const handle of await driver.getAllWindowHandles()) {
      const found = await rerendered(async () => {
        await driver.switchTo().window(handle);
        const url = await driver.getCurrentUrl();
        if (handle !== main && !url.includes("/recording-toolbar")) return [];
        return driver.findElements(By.css('button[title="停止录制"]'));
      })();
      if (found && found.length) {
        stopButton = found[0];
        stopInToolbarWindow = handle !== main;
        break;
      }
    }
    if (!stopButton) await sleep(250);
  }
  check(stopButton !== null, "the toolbar shows the running recording");
  check(stopInToolbarWindow, "the recording runs from the toolbar's own window, not the recorder's");
  if (stopButton) {
    await sleep(1500);
    await shot(driver, "screen-recorder-recording-light");
    await sleep(1500);
    await stopButton.click();
    await driver.wait(until.elementLocated(By.css(".export-panel")), 60_000);
    check(true, "the toolbar shows the finished recording");
    await shot(driver, "screen-recorder-finished-light");
    let files = [];
    for (let i = 0; i < 240 && files.length === 0; i++) {
      files = findMp4(out).filter((f) => statSync(f).size > 0);
      if (!files.length) await sleep(250);
    }
    check(files.length === 1, `one MP4 in the output folder (${files.join(", ") || "none"})`);
    if (files.length) {
      const p = probeDuration(files[0]);
      check(p.video && p.duration >= 2 && p.duration <= 20, `the MP4 plays as video of the 3 s or more it ran (${p.duration.toFixed(2)} s)`);
    }
  }

  // 3. the toolbar page, fed with parameters as the recorder hands them over
  for (const theme of ["light", "dark"]) await toolbarRecording(driver, theme, join(home, `toolbar-${theme}`));

  // 4. the scheduling dialog, in the recorder's own window (the steps above may have left the
  // driver in a toolbar window)
  await driver.switchTo().window(mainHandle);
  await driver.executeScript(`localStorage.removeItem("recordingSettings")`);
  const scheduled = await invoke(driver, "scheduler_get_all_tasks");
  if (!scheduled.ok) {
    console.log(`e2e: scheduling skipped: ${scheduled.error}`);
  } else {
    await scheduleDialog(driver);
    await scheduledRecording(driver, join(home, "scheduled"));
  }
} catch (e) {
  failures.push(String(e?.stack ?? e));
  console.error(e);
} finally {
  await stop();
}
if (failures.length) {
  console.error(`e2e: ${failures.length} failure(s)`);
  process.exit(1);
}
console.log("e2e: passed");
