// The recorder page's camera controls: which camera, on or off (the legacy camera window), and
// the display style.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import type { CameraDisplayStyle } from "../ipc/types";
import { CAMERA_STYLES } from "../logic/camera-frames";
import { Segmented, Switch, useEvent } from "./ui";

export function CameraControls() {
  const b = bridge();
  const [cameras, setCameras] = useState<string[]>([]);
  const [camera, setCamera] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [style, setStyle] = useState<CameraDisplayStyle>("rectangle");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const styleRef = useRef(style);
  styleRef.current = style;

  const loadCameras = useCallback(async () => {
    const list = (await b.tryInvoke("list_cameras")) ?? [];
    setCameras(list);
    setCamera((c) => (c && list.includes(c) ? c : (list[0] ?? null)));
  }, [b]);

  useEffect(() => {
    void loadCameras();
    void b.tryInvoke("get_camera_status").then((s) => {
      if (!s) return;
      setEnabled(s.enabled);
      setStyle(s.style);
    });
  }, [b, loadCameras]);
  useEvent("camera-enabled-change", (p) => setEnabled(p.enabled));
  useEvent("camera-style-change", (p) => setStyle(p.style));
  // The camera page has just started: it gets the current style again.
  useEvent("request-camera-style", () => {
    void b.tryInvoke("set_camera_display_style", { style: styleRef.current });
  });

  const turn = async (on: boolean) => {
    setBusy(true);
    setError(null);
    try {
      if (on) {
        if (!camera) return;
        await b.invoke("open_camera_legacy_window", { cameraName: camera });
      } else {
        await b.invoke("close_camera_legacy_window");
      }
    } catch (e) {
      setError(errorText(e));
      // The feed may run on without a window; the enabled state tells.
      const s = await b.tryInvoke("get_camera_status");
      if (s) setEnabled(s.enabled);
    } finally {
      setBusy(false);
    }
  };
  const pickStyle = (s: CameraDisplayStyle) => {
    setStyle(s);
    void b.invoke("set_camera_display_style", { style: s }).catch((e: unknown) => setError(errorText(e)));
  };

  return (
    <section className="card" aria-label="摄像头">
      <div className="row">
        <span className="row-label">摄像头</span>
        {cameras.length === 0 ? <span className="hint">未检测到摄像头</span> : null}
        <Switch label="摄像头" checked={enabled} onChange={(v) => void turn(v)} disabled={busy || (!enabled && !camera)} />
      </div>
      {cameras.length > 0 ? (
        <div className="field">
          <select
            aria-label="摄像头设备"
            value={camera ?? ""}
            disabled={busy}
            onChange={(e) => {
              const next = e.target.value || null;
              setCamera(next);
              // A camera chosen while the overlay is on replaces the running one.
              if (enabled && next) {
                setBusy(true);
                void b
                  .invoke("open_camera_legacy_window", { cameraName: next })
                  .catch((err: unknown) => setError(errorText(err)))
                  .finally(() => setBusy(false));
              }
            }}
          >
            {cameras.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
          <button type="button" className="icon-button" onClick={() => void loadCameras()} title="刷新摄像头" aria-label="刷新摄像头">
            ↻
          </button>
        </div>
      ) : null}
      <div className="row">
        <span className="row-label">样式</span>
        <Segmented label="摄像头样式" value={style} options={CAMERA_STYLES} onChange={pickStyle} />
      </div>
      {error ? (
        <div className="hint error-text" role="alert">
          {error}
        </div>
      ) : null}
    </section>
  );
}
