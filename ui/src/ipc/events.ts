// Events the pages listen to or send, with their payloads.
import type { KeyboardEventPayload } from "../logic/keyboard";
import type { CaptureScreenInfo } from "../logic/capture-area";
import type { CameraDisplayStyle, ScreenCaptureTarget } from "./types";

export interface EventMap {
  // from the native side
  "recording-stopped": string | null;
  "recording-auto-stopped-degraded": { reason: string; message: string };
  "recording-capture-init-failed": { message: string };
  "recording-capture-fatal-error": null;
  "scheduled-recording-start": { recordingId?: string | null } | null;
  "scheduled-recording-stop": { recordingId: string | null };
  capture_engine_failed: null;
  /** Levels in dB (-96 to 0): the microphone, the system sound preview, one application's preview. */
  "audio-input-level-change": number;
  "audio-system-level-change": number;
  "audio-app-level-change": number;
  "live-recording-status-change": { taskId: string; status: string };
  "live-recording-progress": { taskId: string; time: number; size: string };
  "live-recording-error": { taskId: string; error: string };
  "help-window-closed": unknown;
  "editor://open-video": { videoPath: string };
  "mp4-repair-complete": { input_path: string; output_path: string };
  "settings-window-closed": unknown;
  /** The screen the capture-area window covers. */
  "capture-screen-info": CaptureScreenInfo;
  /** A picture of that screen (an image address) for the capture-area window's background. */
  "capture-screen-background": string;
  /** 摄像头启用状态变化事件 */
  "camera-enabled-change": { enabled: boolean };
  /** 摄像头显示样式变化事件 */
  "camera-style-change": { style: CameraDisplayStyle };
  "keyboard-event": KeyboardEventPayload;
  "click-show-state-changed": { active: boolean; effect: string; trailEnabled: boolean };
  "click-show-trail-changed": { enabled: boolean };
  /** [request id, code, error]; an empty code and error: the window was closed. */
  "wechat-authorization-result": [string, string, string];
  // between pages
  "screen-recorder://stop-recording": { recordingMode: string };
  "screen-recorder://capture-permission-denied": { recordingMode: string; message: string };
  "screen-recorder://window-recording-error": { error: string };
  "screen-recorder://degrade-resolution": null;
  "show-recording-fatal-error-dialog": null;
  "recording-time-update": number;
  "ravo-window://capture-area/selected": ScreenCaptureTarget;
  "ravo-window://capture-area/state/pending": null;
  "shortcut-triggered": string;
  "shortcut-config-updated": unknown;
  "pen-toolbar://pen-closed": null;
  "pen-window://tool-changed": string;
  "pen-window://color-changed": string;
  "pen-window://size-changed": number;
  "pen-window://stroke-style-changed": string;
  "pen-window://text-font-changed": string;
  "pen-window://text-font-size-changed": number;
  "pen-window://text-size-changed": number;
  "pen-window://clear-canvas": null;
  "pen-window://undo-last-stroke": null;
  /** The bar asks the surface to show its shortcut list. */
  "pen-toolbar://open-shortcut-modal": null;
  "pen-window://shortcut-modal-closed": null;
  /** The pen's shortcuts were changed and stored ("pen-shortcut-config"). */
  "pen-window://shortcuts-updated": null;
  /** The surface hands the mouse back: the bar chooses its click-through tool. */
  "pen-window://switch-to-click": null;
  /** A drawing shortcut pressed on the surface: the action for the bar to run. */
  "pen-window://do-shortcut": string;
  /** The camera page asks the recorder to apply its camera style again. */
  "request-camera-style": null;
  "keyboard-display-closed": null;
  "full-keyboard-display-closed": null;
}

export type EventName = keyof EventMap;
export type EventPayload<E extends EventName> = EventMap[E];

/** Window labels of the application. */
export const WindowLabel = {
  screen: "screen",
  recordingToolbar: "recording-toolbar",
  settings: "settings",
  helpWindow: "help-window",
  systemMonitor: "system-monitor",
  camera: "camera",
  cameraLegacy: "camera_legacy",
} as const;
