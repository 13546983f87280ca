// What every page does when it starts.
import type { Bridge } from "../ipc/bridge";
import { errorText } from "../ipc/bridge";
import { hasStoredRecordingSettings, loadRecordingSettings, type ThemeChoice } from "../store/local";

/** Product id of this application in the product configuration. */
export const PRODUCT_ID = "7";

export interface StartInfo {
  isMainWindow: boolean;
  theme: ThemeChoice;
}

export async function startPage(bridge: Bridge, label: string | undefined): Promise<StartInfo> {
  void bridge.tryInvoke("get_product_config", { productId: PRODUCT_ID });
  const isMainWindow = label === "screen";
  let theme: ThemeChoice = "system";
  if (hasStoredRecordingSettings()) {
    const s = loadRecordingSettings();
    theme = s.normal.theme;
    if (s.video.recordingMode === "game" && s.video.showPerformanceMonitor !== false) {
      try {
        await bridge.invoke("show_system_monitor_window");
      } catch (e) {
        console.error("❌ App 启动：恢复性能监控窗口失败:", errorText(e));
      }
    }
  }
  return { isMainWindow, theme };
}

/** Applies a theme choice to the document ("system" follows the desktop's preference). */
export function applyTheme(choice: ThemeChoice, doc: Document = document): void {
  const dark =
    choice === "dark" ||
    (choice === "system" && typeof matchMedia !== "undefined" && matchMedia("(prefers-color-scheme: dark)").matches);
  doc.documentElement.dataset.theme = dark ? "dark" : "light";
}

/** Route names whose windows are transparent (mirrors the inline start script of index.html). */
export const TRANSPARENT_ROUTES = [
  "pen-window",
  "image-display",
  "text-display",
  "capture-area",
  "camera",
  "camera-legacy",
  "recording-area-border",
  "keyboard-display",
  "full-keyboard-display",
  "system-monitor",
  "click-show",
  "recording-toolbar-mini",
];

export function isTransparentPath(path: string): boolean {
  return TRANSPARENT_ROUTES.some((r) => path.includes(r));
}
