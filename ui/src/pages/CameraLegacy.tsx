// The camera overlay of the legacy camera window: draws the frames of the native camera
// service (ws://127.0.0.1:<port>/<token>) in the chosen style and reconnects when the
// connection ends. The window is opened with the port and token set; a page opened otherwise
// asks for them.
import { useEffect, useRef, useState } from "react";
import { bridge, errorText } from "../ipc/bridge";
import type { CameraDisplayStyle } from "../ipc/types";
import { useEvent } from "../components/ui";
import { overlayRadius, parseFrameMessage } from "../logic/camera-frames";

declare global {
  interface Window {
    __CAMERA_WS_PORT__?: number;
    __CAMERA_WS_TOKEN__?: string;
  }
}

const RECONNECT_MS = 1000;

export function CameraLegacyComponent() {
  const b = bridge();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [style, setStyle] = useState<CameraDisplayStyle>("rectangle");
  const [status, setStatus] = useState<string>("正在连接摄像头…");
  const [frames, setFrames] = useState(0);

  useEffect(() => {
    void b.tryInvoke("get_camera_display_style").then((s) => s && setStyle(s));
  }, [b]);
  useEvent("camera-style-change", (p) => setStyle(p.style));

  useEffect(() => {
    let socket: WebSocket | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let gone = false;
    let drawn = 0;
    const connect = async () => {
      let port = window.__CAMERA_WS_PORT__;
      let token = window.__CAMERA_WS_TOKEN__;
      if (!port || !token) {
        try {
          port = await b.invoke("get_camera_ws_port");
          token = await b.invoke("get_camera_ws_token");
        } catch (e) {
          setStatus(errorText(e));
        }
      }
      if (gone) return;
      if (!port || !token) {
        timer = setTimeout(() => void connect(), RECONNECT_MS);
        return;
      }
      const ws = new WebSocket(`ws://127.0.0.1:${port}/${token}`);
      ws.binaryType = "arraybuffer";
      socket = ws;
      ws.onmessage = (ev) => {
        if (!(ev.data instanceof ArrayBuffer)) return;
        const frame = parseFrameMessage(ev.data);
        const c = canvas.current;
        if (!frame || !c) return;
        if (c.width !== frame.width || c.height !== frame.height) {
          c.width = frame.width;
          c.height = frame.height;
        }
        c.getContext("2d")?.putImageData(new ImageData(frame.pixels, frame.width, frame.height), 0, 0);
        drawn += 1;
        if (drawn === 1 || drawn % 15 === 0) setFrames(drawn);
        setStatus("");
      };
      ws.onclose = () => {
        if (socket === ws) socket = null;
        if (!gone) timer = setTimeout(() => void connect(), RECONNECT_MS);
      };
    };
    void connect();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
      socket?.close();
    };
  }, [b]);

  const radius = overlayRadius(style);
  const toggle = () => {
    if (style === "off") return;
    void b.tryInvoke("set_camera_display_style", { style: style === "circle" ? "rectangle" : "circle" });
  };
  return (
    <div
      className="camera-overlay"
      data-style={style}
      data-frames={frames}
      onDoubleClick={toggle}
      title="双击切换圆形/矩形"
      style={{ visibility: radius === null ? "hidden" : "visible" }}
    >
      <canvas
        ref={canvas}
        aria-label="摄像头画面"
        style={{ borderRadius: radius ?? undefined, width: "100%", height: "100%", objectFit: "cover" }}
      />
      {status && radius !== null ? <div className="camera-status">{status}</div> : null}
    </div>
  );
}
