import { useEffect, useState, type ReactNode } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router-dom";
import { bridge } from "./ipc/bridge";
import { checkRouteGuard } from "./logic/auth";
import { applyTheme, startPage } from "./logic/startup";
import { loadRecordingSettings, hasStoredRecordingSettings, StorageKey } from "./store/local";
import { ScreenRecorderComponent } from "./pages/ScreenRecorder";
import { RecordingToolbarComponent } from "./pages/RecordingToolbar";
import { RecordingSettingsModalComponent } from "./pages/RecordingSettings";
import { HelpWindowComponent } from "./pages/HelpWindow";
import { SystemMonitorComponent } from "./pages/SystemMonitor";
import { FullKeyboardDisplayComponent, KeyboardDisplayComponent } from "./pages/KeyboardDisplay";
import { AppSignInApple, SignInComponent } from "./pages/SignIn";
import { EditorComponent } from "./pages/Editor";
import { CameraComponent } from "./pages/Camera";
import { CameraLegacyComponent } from "./pages/CameraLegacy";
import { CaptureAreaComponent } from "./pages/CaptureArea";
import { BackgroundRecordingComponent } from "./pages/BackgroundRecording";
import { ImageDisplayComponent, TextDisplayComponent } from "./pages/OverlayDisplay";
import { PenToolbarComponent, PenWindowComponent } from "./pages/Pen";

/** Recorder and admin routes open only without a token or with one that has not expired. */
function Guarded({ path, children }: { path: string; children: ReactNode }) {
  const [result] = useState(() => checkRouteGuard(path));
  if (!result.allow) return <Navigate to={result.redirect} replace state={{ message: result.message }} />;
  return <>{children}</>;
}

function useThemeFollowingSettings() {
  useEffect(() => {
    const apply = () => applyTheme(hasStoredRecordingSettings() ? loadRecordingSettings().normal.theme : "system");
    apply();
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === StorageKey.recordingSettings) apply();
    };
    const mq = typeof matchMedia !== "undefined" ? matchMedia("(prefers-color-scheme: dark)") : null;
    window.addEventListener("storage", onStorage);
    mq?.addEventListener("change", apply);
    return () => {
      window.removeEventListener("storage", onStorage);
      mq?.removeEventListener("change", apply);
    };
  }, []);
}

export function App() {
  const location = useLocation();
  useThemeFollowingSettings();
  // Controls follow the commands the program carries; draw again when that set changes.
  const [, setCapabilities] = useState(0);
  useEffect(() => bridge().onCapabilitiesChange(() => setCapabilities((n) => n + 1)), []);
  useEffect(() => {
    void startPage(bridge(), bridge().label ?? labelFromPath(location.pathname));
    // once per page start
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <Routes>
      <Route path="/" element={<Navigate to="/admin/background-recording" replace />} />
      <Route
        path="/admin"
        element={
          <Guarded path="/admin">
            <Navigate to="/admin/background-recording" replace />
          </Guarded>
        }
      />
      <Route
        path="/screen-recorder"
        element={
          <Guarded path="/screen-recorder">
            <ScreenRecorderComponent />
          </Guarded>
        }
      />
      <Route path="/recording-toolbar" element={<RecordingToolbarComponent />} />
      <Route path="/capture-area" element={<CaptureAreaComponent />} />
      <Route path="/admin/background-recording" element={<BackgroundRecordingComponent />} />
      <Route path="/settings-window" element={<RecordingSettingsModalComponent />} />
      <Route path="/help-window" element={<HelpWindowComponent />} />
      <Route path="/system-monitor" element={<SystemMonitorComponent />} />
      <Route path="/editor" element={<EditorComponent />} />
      <Route path="/keyboard-display" element={<KeyboardDisplayComponent />} />
      <Route path="/full-keyboard-display" element={<FullKeyboardDisplayComponent />} />
      <Route path="/sign-in" element={<SignInComponent />} />
      <Route path="/sign-in-apple" element={<AppSignInApple />} />
      <Route path="/camera" element={<CameraComponent />} />
      <Route path="/camera-legacy" element={<CameraLegacyComponent />} />
      <Route path="/text-display" element={<TextDisplayComponent />} />
      <Route path="/image-display" element={<ImageDisplayComponent />} />
      <Route path="/pen-window" element={<PenWindowComponent />} />
      <Route path="/pen-toolbar" element={<PenToolbarComponent />} />
      <Route path="/signed-in-redirect" element={<Navigate to="/screen-recorder" replace />} />
      {/* window kinds that name a route of no page show an empty page */}
      <Route path="*" element={null} />
    </Routes>
  );
}

/** The window label that shows a route, for hosts that do not say. */
export function labelFromPath(path: string): string | undefined {
  const table: Record<string, string> = {
    "/screen-recorder": "screen",
    "/recording-toolbar": "recording-toolbar",
    "/settings-window": "settings",
    "/help-window": "help-window",
    "/system-monitor": "system-monitor",
    "/editor": "editor",
    "/camera": "camera",
    "/camera-legacy": "camera_legacy",
    "/keyboard-display": "keyboard-display",
    "/full-keyboard-display": "full-keyboard-display",
    "/pen-window": "pen-window",
    "/pen-toolbar": "pen-toolbar",
    "/capture-area": "capture-area",
  };
  return table[path];
}
