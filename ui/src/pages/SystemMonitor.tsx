// Load and recording time strip (window "system-monitor", transparent, click-through).
import { useEffect, useState } from "react";
import { bridge } from "../ipc/bridge";
import type { SystemStats } from "../ipc/types";
import { formatElapsed } from "../logic/recording";
import { useEvent } from "../components/ui";

/** The figures are asked for once a second. */
const POLL_MS = 1000;

function pct(v: number | null | undefined): string {
  return typeof v === "number" && Number.isFinite(v) ? `${Math.round(v)}%` : "--";
}

function level(v: number | null | undefined): string {
  if (typeof v !== "number") return "";
  return v >= 90 ? "high" : v >= 70 ? "mid" : "";
}

export function SystemMonitorComponent() {
  const b = bridge();
  const [stats, setStats] = useState<SystemStats | null>(null);
  const [elapsed, setElapsed] = useState<number | null>(null);

  useEffect(() => {
    let gone = false;
    const poll = async () => {
      const s = await b.tryInvoke("get_system_stats");
      if (!gone && s) setStats(s);
    };
    void poll();
    const t = setInterval(() => void poll(), POLL_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [b]);

  useEvent("recording-time-update", (s) => {
    if (typeof s === "number") setElapsed(s);
  });

  return (
    <div className="monitor" role="status" aria-label="系统监控">
      <span className={`m ${level(stats?.cpu_usage)}`}>
        <b>CPU</b> {pct(stats?.cpu_usage)}
      </span>
      <span className={`m ${level(stats?.memory_usage)}`}>
        <b>内存</b> {pct(stats?.memory_usage)}
      </span>
      {stats?.gpu_usage !== null && stats?.gpu_usage !== undefined ? (
        <span className={`m ${level(stats.gpu_usage)}`}>
          <b>GPU</b> {pct(stats.gpu_usage)}
        </span>
      ) : null}
      {elapsed !== null ? (
        <span className="m rec">
          <i className="rec-dot live" /> {formatElapsed(elapsed)}
        </span>
      ) : null}
    </div>
  );
}
