// The pen's shortcut list, shown on the drawing surface: each action with its key; a key is
// changed by choosing it and pressing the new one. Every accepted change is stored at once and
// announced to the bar ("pen-window://shortcuts-updated").
import { useEffect, useState } from "react";
import {
  assignPenShortcut,
  defaultPenShortcuts,
  displayKey,
  penActionLabel,
  savePenShortcuts,
  type PenAction,
  type PenShortcut,
} from "../logic/pen-shortcuts";
import { captureKeyPress } from "../logic/shortcuts";

export function PenShortcutModal(props: { list: PenShortcut[]; onChange: (list: PenShortcut[]) => void; onClose: () => void }) {
  const { list, onChange, onClose } = props;
  const [editing, setEditing] = useState<PenAction | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const store = (next: PenShortcut[]) => {
    savePenShortcuts(next);
    onChange(next);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (editing === null) {
        if (e.key === "Escape") onClose();
        return;
      }
      captureKeyPress(e, (key) => assignPenShortcut(list, editing, key), { setEditing, setMessage, store });
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  return (
    <div className="pen-shortcut-backdrop" onPointerDown={(e) => e.stopPropagation()}>
      <div className="pen-shortcut-modal" role="dialog" aria-label="画笔快捷键列表">
        <h2>画笔快捷键</h2>
        {message ? (
          <div className="error-text" role="alert">
            {message}
          </div>
        ) : (
          <div className="hint">点击一个快捷键，再按下新的按键；Esc 取消。</div>
        )}
        {list.map((s) => (
          <div className="row" key={s.action}>
            <span className="row-label">{penActionLabel(s.action)}</span>
            <button
              type="button"
              className={`key-capture${editing === s.action ? " capturing" : ""}`}
              aria-label={`${penActionLabel(s.action)}快捷键`}
              onClick={() => {
                setMessage(null);
                setEditing(editing === s.action ? null : s.action);
              }}
            >
              {editing === s.action ? "请按下快捷键…" : displayKey(s.key)}
            </button>
          </div>
        ))}
        <div className="pen-shortcut-actions">
          <button
            type="button"
            onClick={() => {
              setMessage(null);
              setEditing(null);
              store(defaultPenShortcuts());
            }}
          >
            恢复默认
          </button>
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}
