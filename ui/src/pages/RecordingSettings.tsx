// The settings dialog (window "settings"). Every change is stored at once; the recorder reads
// the settings again when this window closes.
import { useEffect, useState, type KeyboardEvent } from "react";
import { SHORTCUTS_NEED_X11, WaylandNote } from "../components/WaylandNote";
import { shortPath } from "../logic/recording";
import { bridge, errorText } from "../ipc/bridge";
import {
  assignShortcut,
  captureKeyPress,
  loadShortcuts,
  saveShortcuts,
  SHORTCUT_LABELS,
  type ShortcutAction,
  type ShortcutEntry,
} from "../logic/shortcuts";
import {
  loadOutputDir,
  loadRecordingSettings,
  resolveOutputDir,
  saveOutputDir,
  saveRecordingSettings,
  storage,
  StorageKey,
  switchRecordingMode,
  type StoredRecordingSettings,
  type VideoRecordingMode,
} from "../store/local";
import { Row, Segmented, Switch, useEvent } from "../components/ui";
import { applyTheme } from "../logic/startup";

type Tab = "normal" | "video" | "audio" | "shortcuts";

export function RecordingSettingsModalComponent() {
  const b = bridge();
  const [s, setS] = useState<StoredRecordingSettings>(() => loadRecordingSettings());
  const [tab, setTab] = useState<Tab>("normal");
  const [outputDir, setOutputDir] = useState<string | null>(() => loadOutputDir() ?? resolveOutputDir(b.host?.desktopDir));
  const [encoders, setEncoders] = useState<string[] | null>(null);
  const [engineFailed, setEngineFailed] = useState(false);

  useEffect(() => {
    void b.tryInvoke("get_available_h264_encoders").then((e) => setEncoders(e ?? null));
  }, [b]);
  useEvent("capture_engine_failed", () => setEngineFailed(true));

  // The recorder hides itself while this window is open and comes back on this event.
  const done = async () => {
    await b.emit("settings-window-closed", null);
    await b.closeWindow();
  };

  const update = (next: StoredRecordingSettings) => {
    setS(next);
    saveRecordingSettings(next);
    // other windows follow through the storage event; this one at once
    applyTheme(next.normal.theme);
  };
  const setNormal = <K extends keyof StoredRecordingSettings["normal"]>(k: K, v: StoredRecordingSettings["normal"][K]) =>
    update({ ...s, normal: { ...s.normal, [k]: v } });
  const setVideo = <K extends keyof StoredRecordingSettings["video"]>(k: K, v: StoredRecordingSettings["video"][K]) =>
    update({ ...s, video: { ...s.video, [k]: v } });
  const setAudio = <K extends keyof StoredRecordingSettings["audio"]>(k: K, v: StoredRecordingSettings["audio"][K]) =>
    update({ ...s, audio: { ...s.audio, [k]: v } });

  const setMonitor = (mode: VideoRecordingMode, show: boolean) => {
    if (mode === "game" && show) void b.tryInvoke("show_system_monitor_window");
    else void b.tryInvoke("close_system_monitor_window");
  };

  const chooseMode = (mode: VideoRecordingMode) => {
    const next = switchRecordingMode(s, mode);
    update(next);
    setMonitor(mode, next.video.showPerformanceMonitor);
  };

  return (
    <div className="page settings-page">
      <header className="titlebar">
        <span className="app-name">录制设置</span>
        <span className="spacer" />
        <button type="button" className="primary" onClick={() => void done()}>
          完成
        </button>
      </header>
      <nav className="tabs" role="tablist" aria-label="设置分类">
        {(
          [
            ["normal", "常规"],
            ["video", "视频"],
            ["audio", "音频"],
            ["shortcuts", "快捷键"],
          ] as [Tab, string][]
        ).map(([t, label]) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={tab === t ? "active" : ""} onClick={() => setTab(t)}>
            {label}
          </button>
        ))}
      </nav>

      {engineFailed ? (
        <div className="banner warn" role="alert">
          当前系统的屏幕捕获方式不可用，建议使用兼容模式录制。
        </div>
      ) : null}

      {tab === "normal" ? (
        <section className="card">
          <Row label="主题">
            <Segmented
              label="主题"
              value={s.normal.theme}
              options={[
                { value: "system", label: "跟随系统" },
                { value: "light", label: "浅色" },
                { value: "dark", label: "深色" },
              ]}
              onChange={(v) => setNormal("theme", v)}
            />
          </Row>
          <Row label="保存位置">
            <div className="row-control folder">
              <span className="path" title={outputDir ?? ""}>
                {outputDir ? shortPath(outputDir) : "未选择"}
              </span>
              {b.canPickFolder ? (
                <button
                  type="button"
                  onClick={() =>
                    void b.pickFolder("选择保存目录").then((d) => {
                      if (d) {
                        saveOutputDir(d);
                        setOutputDir(d);
                      }
                    })
                  }
                >
                  更改
                </button>
              ) : null}
            </div>
          </Row>
          <Row label="截图格式" htmlFor="shot-format">
            <select id="shot-format" value={s.normal.screenshotFormat} onChange={(e) => setNormal("screenshotFormat", e.target.value as never)}>
              {["png", "jpg", "jpeg", "bmp"].map((f) => (
                <option key={f} value={f}>
                  {f.toUpperCase()}
                </option>
              ))}
            </select>
          </Row>
          <Row label="截图提示音">
            <Switch label="截图提示音" checked={s.normal.screenshotSoundEnabled} onChange={(v) => setNormal("screenshotSoundEnabled", v)} />
          </Row>
          <Row label="录制时隐藏桌面图标">
            <Switch label="录制时隐藏桌面图标" checked={s.normal.hideDesktopIcons} onChange={(v) => setNormal("hideDesktopIcons", v)} />
          </Row>
          <Row label="录制时隐藏任务栏">
            <Switch label="录制时隐藏任务栏" checked={s.normal.hideTaskbar} onChange={(v) => setNormal("hideTaskbar", v)} />
          </Row>
          <Row label="显示录制参数">
            <Switch label="显示录制参数" checked={s.normal.recordingParams} onChange={(v) => setNormal("recordingParams", v)} />
          </Row>
          <Row label="去掉黄色边框或解决无法录制">
            <Switch label="去掉黄色边框或解决无法录制" checked={s.normal.yellowBorder} onChange={(v) => setNormal("yellowBorder", v)} />
          </Row>
          <div className="hint" data-testid="fallback-capture-hint">
            打开后改用备用录制方式：抓取整个显示器的画面，再裁出要录的屏幕、区域或窗口所在的位置。窗口或区域录不出画面时可打开；录制窗口时，挡在它前面的内容也会被录下。
          </div>
          <Row label="定时停止">
            <Switch label="定时停止" checked={s.timer.enabled} onChange={(v) => update({ ...s, timer: { ...s.timer, enabled: v } })} />
          </Row>
          <AutostartRow />
          {s.timer.enabled ? (
            <Row label="录制时长（分钟）" htmlFor="timer-duration">
              <input
                id="timer-duration"
                type="number"
                min={1}
                max={1440}
                value={s.timer.duration}
                onChange={(e) => {
                  const v = Math.round(Number(e.target.value));
                  if (Number.isFinite(v) && v >= 1 && v <= 1440) update({ ...s, timer: { ...s.timer, duration: v } });
                }}
              />
            </Row>
          ) : null}
          <UpdateRow />
        </section>
      ) : null}

      {tab === "video" ? (
        <section className="card">
          <Row label="录制模式">
            <Segmented
              label="录制模式"
              value={s.video.recordingMode}
              options={[
                { value: "normal", label: "普通" },
                { value: "game", label: "游戏" },
                { value: "compatible", label: "兼容" },
              ]}
              onChange={chooseMode}
            />
          </Row>
          <Row label="帧率" htmlFor="fps">
            <select id="fps" value={s.video.frameRate} onChange={(e) => setVideo("frameRate", Number(e.target.value))}>
              {[15, 24, 30, 60, 120].map((f) => (
                <option key={f} value={f}>
                  {f} FPS
                </option>
              ))}
            </select>
          </Row>
          <Row label="画质" htmlFor="quality">
            <select id="quality" value={s.video.quality} onChange={(e) => setVideo("quality", e.target.value as never)}>
              <option value="minimal">高画质</option>
              <option value="social">标准画质</option>
              <option value="web">网络画质</option>
              <option value="potato">低画质</option>
            </select>
          </Row>
          <Row label="编码速度" htmlFor="preset">
            <select id="preset" value={s.video.preset} onChange={(e) => setVideo("preset", e.target.value as never)}>
              <option value="slow">慢（体积小）</option>
              <option value="medium">均衡</option>
              <option value="ultrafast">最快（占用低）</option>
            </select>
          </Row>
          <Row label="分辨率" htmlFor="resolution">
            <select id="resolution" value={s.video.resolution} onChange={(e) => setVideo("resolution", e.target.value)}>
              <option value="captured">原始尺寸</option>
              {["480p", "720p", "1080p", "1440p", "2160p"].map((r) => (
                <option key={r} value={r}>
                  {r}
                </option>
              ))}
            </select>
          </Row>
          <Row label="视频格式" htmlFor="format">
            <select id="format" value={s.video.format} onChange={(e) => setVideo("format", e.target.value as never)}>
              {["mp4", "avi", "mov", "flv"].map((f) => (
                <option key={f} value={f}>
                  {f.toUpperCase()}
                </option>
              ))}
            </select>
          </Row>
          {s.video.recordingMode === "game" ? (
            <Row label="显示性能监控">
              <Switch
                label="显示性能监控"
                checked={s.video.showPerformanceMonitor}
                onChange={(v) => {
                  setVideo("showPerformanceMonitor", v);
                  setMonitor("game", v);
                }}
              />
            </Row>
          ) : null}
          {encoders ? (
            <div className="hint">可用编码器：{encoders.length ? encoders.join("、") : "无"}</div>
          ) : null}
        </section>
      ) : null}

      {tab === "audio" ? (
        <section className="card">
          <Row label="采样率" htmlFor="rate">
            <select id="rate" value={s.audio.sampleRate} onChange={(e) => setAudio("sampleRate", Number(e.target.value))}>
              {[44100, 48000].map((r) => (
                <option key={r} value={r}>
                  {r} Hz
                </option>
              ))}
            </select>
          </Row>
          <Row label="码率" htmlFor="bitrate">
            <select id="bitrate" value={s.audio.bitrate} onChange={(e) => setAudio("bitrate", Number(e.target.value))}>
              {[96, 128, 192, 256, 320].map((r) => (
                <option key={r} value={r}>
                  {r} kbps
                </option>
              ))}
            </select>
          </Row>
          <Row label="麦克风降噪">
            <Switch label="麦克风降噪" checked={s.audio.micNoiseReduction} onChange={(v) => setAudio("micNoiseReduction", v)} />
          </Row>
        </section>
      ) : null}

      {tab === "shortcuts" ? <ShortcutEditor /> : null}
    </div>
  );
}

function AutostartRow() {
  const b = bridge();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void b.autostartEnabled().then(setEnabled);
  }, [b]);
  if (enabled === null) return null;
  const toggle = async (on: boolean) => {
    try {
      await b.setAutostart(on);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    setEnabled((await b.autostartEnabled()) ?? on);
  };
  return (
    <>
      <Row label="开机自动启动">
        <Switch label="开机自动启动" checked={enabled} onChange={(v) => void toggle(v)} />
      </Row>
      {error ? (
        <div className="error-text" role="alert">
          设置开机启动失败：{error}
        </div>
      ) : null}
    </>
  );
}

/** Checks for a newer version; its notes are kept under `updateNote` and shown here. */
function UpdateRow() {
  const b = bridge();
  const [note, setNote] = useState<string | null>(() => storage().getItem(StorageKey.updateNote));
  const [status, setStatus] = useState<string | null>(null);
  const [offered, setOffered] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!b.connected) return null;
  const check = async () => {
    setBusy(true);
    try {
      const u = await b.checkForUpdate();
      if (u.available) {
        const text = u.notes ? `${u.version}：${u.notes}` : u.version;
        storage().setItem(StorageKey.updateNote, text);
        setNote(text);
        setOffered(true);
        setStatus(`发现新版本 ${u.version}`);
      } else {
        storage().removeItem(StorageKey.updateNote);
        setNote(null);
        setOffered(false);
        setStatus("已是最新版本");
      }
    } catch (e) {
      setStatus(`检查更新失败：${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const download = async () => {
    setBusy(true);
    try {
      const path = await b.downloadUpdate();
      setStatus(path ? `更新包已下载：${path}` : "更新包已下载");
    } catch (e) {
      setStatus(`下载更新失败：${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Row label="软件更新">
        {offered ? (
          <button type="button" className="primary" onClick={() => void download()} disabled={busy}>
            下载更新
          </button>
        ) : null}
        <button type="button" onClick={() => void check()} disabled={busy}>
          {busy ? "请稍候…" : "检查更新"}
        </button>
      </Row>
      {status ? (
        <div className="hint" role="status">
          {status}
        </div>
      ) : null}
      {note ? <div className="hint update-note">更新说明：{note}</div> : null}
    </>
  );
}

function ShortcutEditor() {
  const b = bridge();
  const [list, setList] = useState<ShortcutEntry[]>(() => loadShortcuts());
  const [editing, setEditing] = useState<ShortcutAction | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const store = (next: ShortcutEntry[]) => {
    setList(next);
    saveShortcuts(next);
    void b.emit("shortcut-config-updated", next);
  };

  const onKey = (action: ShortcutAction) => (e: KeyboardEvent) => {
    if (editing !== action) return;
    e.preventDefault();
    captureKeyPress(e, (key) => assignShortcut(list, action, key), { setEditing, setMessage, store });
  };

  return (
    <section className="card shortcuts">
      {!b.host?.shortcuts ? <div className="hint">全局快捷键暂不可用，设置将在支持后生效。</div> : null}
      <WaylandNote text={SHORTCUTS_NEED_X11} />
      {message ? (
        <div className="error-text" role="alert">
          {message}
        </div>
      ) : null}
      {list.map((e) => (
        <div className="row" key={e.action}>
          <span className="row-label">{SHORTCUT_LABELS[e.action]}</span>
          <div className="row-control">
            <button
              type="button"
              className={`key-capture${editing === e.action ? " capturing" : ""}`}
              onClick={() => {
                setMessage(null);
                setEditing(editing === e.action ? null : e.action);
              }}
              onKeyDown={onKey(e.action)}
              onBlur={() => editing === e.action && setEditing(null)}
              aria-label={`${SHORTCUT_LABELS[e.action]}快捷键`}
            >
              {editing === e.action ? "请按下快捷键…" : e.key || "未设置"}
            </button>
            <Switch
              label={`启用${SHORTCUT_LABELS[e.action]}`}
              checked={e.enabled && e.key !== ""}
              disabled={e.key === ""}
              onChange={(v) => store(list.map((x) => (x.action === e.action ? { ...x, enabled: v } : x)))}
            />
            {e.key ? (
              <button type="button" className="icon-button" aria-label="清除" title="清除" onClick={() => store(list.map((x) => (x.action === e.action ? { ...x, key: "", enabled: false } : x)))}>
                ×
              </button>
            ) : null}
          </div>
        </div>
      ))}
      <button
        type="button"
        onClick={() => {
          setMessage(null);
          store(list.map((x) => ({ ...x, key: x.defaultKey, enabled: x.defaultKey !== "" })));
        }}
      >
        恢复默认
      </button>
    </section>
  );
}
