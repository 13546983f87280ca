// What the recorder page records: the kind (screen, window, area, sound only), the screen and
// window lists with the choice in each, the area drawn in the capture-area window, and the
// capture target they make.
import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText, type Bridge } from "../../ipc/bridge";
import type { ScreenCaptureTarget, ScreenInfo } from "../../ipc/types";
import type { CaptureKind } from "../../logic/recording";
import { useEvent } from "../../components/ui";

export interface WindowChoice {
  id: number;
  title: string;
  owner: string;
}

export function useCaptureTarget(b: Bridge) {
  const [kind, setKind] = useState<CaptureKind>("screen");
  const [screens, setScreens] = useState<ScreenInfo[]>([]);
  const [screenId, setScreenId] = useState<number | null>(null);
  const [screensError, setScreensError] = useState<string | null>(null);
  const [windows, setWindows] = useState<WindowChoice[]>([]);
  const [windowId, setWindowId] = useState<number | null>(null);
  const [area, setArea] = useState<ScreenCaptureTarget | null>(null);
  // The capture-area window is open and the user is drawing the area.
  const [areaPending, setAreaPending] = useState(false);

  const loadScreens = useCallback(async () => {
    try {
      const st = await b.invoke("refresh_screens");
      setScreens(st.screens);
      setScreensError(null);
      const sel = st.selectedScreenId !== null ? Number(st.selectedScreenId) : null;
      setScreenId(sel ?? st.screens.find((s) => s.isPrimary)?.id ?? st.screens[0]?.id ?? null);
    } catch (e) {
      setScreensError(errorText(e));
    }
  }, [b]);

  const loadWindows = useCallback(async () => {
    const list = await b.tryInvoke("list_capture_windows_engine");
    setWindows((list ?? []).map((w) => ({ id: w.id, title: w.name, owner: w.owner_name })));
  }, [b]);

  useEffect(() => {
    void loadScreens();
  }, [loadScreens]);

  useEffect(() => {
    if (kind === "window") void loadWindows();
  }, [kind, loadWindows]);

  useEvent("ravo-window://capture-area/state/pending", () => setAreaPending(true));
  useEvent("ravo-window://capture-area/selected", (t) => {
    setArea(t);
    setAreaPending(false);
    setKind("area");
  });
  useEffect(() => {
    if (kind !== "area") setAreaPending(false);
  }, [kind]);

  // The user's choice of screen is also the program's selected screen.
  const chooseScreen = useCallback(
    (id: number) => {
      setScreenId(id);
      void b.tryInvoke("set_selected_screen_id", { screenId: id });
    },
    [b],
  );

  const target = useMemo<ScreenCaptureTarget | null>(() => {
    if (kind === "window") return windowId !== null ? { variant: "window", id: windowId } : null;
    if (kind === "area") return area;
    return screenId !== null ? { variant: "screen", id: screenId } : null;
  }, [kind, windowId, area, screenId]);

  return {
    kind,
    setKind,
    screens,
    screenId,
    screensError,
    chooseScreen,
    loadScreens,
    windows,
    windowId,
    setWindowId,
    loadWindows,
    area,
    areaPending,
    target,
  };
}

export type CaptureTargetState = ReturnType<typeof useCaptureTarget>;
