// The camera window's page: opens the camera through the web view itself and shows it in the
// chosen style. It asks the recorder to apply its style once it runs.
import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router-dom";
import { bridge } from "../ipc/bridge";
import type { CameraDisplayStyle } from "../ipc/types";
import { useEvent } from "../components/ui";
import { overlayRadius } from "../logic/camera-frames";

export function CameraComponent() {
  const b = bridge();
  const location = useLocation();
  const autoStart = new URLSearchParams(location.search).get("autoStart") === "true";
  const video = useRef<HTMLVideoElement>(null);
  const [style, setStyle] = useState<CameraDisplayStyle>("rectangle");
  const [error, setError] = useState<string | null>(null);

  useEvent("camera-style-change", (p) => setStyle(p.style));
  useEffect(() => {
    void b.emit("request-camera-style", null).catch(() => undefined);
    void b.tryInvoke("get_camera_display_style").then((s) => s && setStyle(s));
  }, [b]);

  useEffect(() => {
    if (!autoStart) return;
    let stream: MediaStream | null = null;
    let gone = false;
    const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
    if (!media?.getUserMedia) {
      setError("无法打开摄像头：此窗口不支持摄像头访问");
      return;
    }
    media
      .getUserMedia({ video: { width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false })
      .then((s) => {
        if (gone) {
          s.getTracks().forEach((t) => t.stop());
          return;
        }
        stream = s;
        if (video.current) video.current.srcObject = s;
      })
      .catch((e: unknown) => setError(`无法打开摄像头：${e instanceof Error ? e.message : String(e)}`));
    return () => {
      gone = true;
      stream?.getTracks().forEach((t) => t.stop());
    };
  }, [autoStart]);

  const radius = overlayRadius(style);
  return (
    <div className="camera-overlay" data-style={style} style={{ visibility: radius === null ? "hidden" : "visible" }}>
      {error ? (
        <div className="camera-status">{error}</div>
      ) : (
        <video
          ref={video}
          autoPlay
          muted
          playsInline
          aria-label="摄像头画面"
          style={{ borderRadius: radius ?? undefined, width: "100%", height: "100%", objectFit: "cover" }}
        />
      )}
    </div>
  );
}
