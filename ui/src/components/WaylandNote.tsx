// On a Wayland desktop the program sees the keyboard and the pointer only over XWayland windows
// (Wayland gives programs no global input): the controls that rely on global input say so.
import { useEffect, useState } from "react";
import { bridge } from "../ipc/bridge";

/** Whether the program runs on a Wayland session (false until the program has said). */
export function useWaylandSession(): boolean {
  const b = bridge();
  const [wayland, setWayland] = useState(false);
  useEffect(() => {
    void b.tryInvoke("get_desktop_session").then((s) => setWayland(s?.sessionType === "wayland"));
  }, [b]);
  return wayland;
}

export function WaylandNote({ text }: { text: string }) {
  return useWaylandSession() ? (
    <div className="hint" role="note">
      {text}
    </div>
  ) : null;
}

export const INPUT_NEEDS_X11 =
  "Wayland 会话中，点击特效、鼠标拖尾和按键显示只能看到 XWayland 窗口上的点击和按键；完整功能需要 X11 会话。";
export const SHORTCUTS_NEED_X11 =
  "Wayland 会话中，全局快捷键只在 XWayland 窗口处于前台时生效；完整功能需要 X11 会话。";
