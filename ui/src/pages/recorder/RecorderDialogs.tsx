// The recorder's own dialogs: a notice (a saved screenshot, a recording that could not start or
// stopped by itself) and the hint shown when a window is to be recorded.
import { storage, StorageKey } from "../../store/local";
import { Dialog } from "../../components/ui";

export type Notice = { title: string; text: string } | null;

export function NoticeDialog({ notice, onClose }: { notice: NonNullable<Notice>; onClose: () => void }) {
  return (
    <Dialog title={notice.title} onClose={onClose} actions={<button type="button" className="primary" onClick={onClose}>知道了</button>}>
      {notice.text}
    </Dialog>
  );
}

export function WindowWarningDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog
      title="窗口录制提示"
      onClose={onClose}
      actions={
        <>
          <button
            type="button"
            onClick={() => {
              storage().setItem(StorageKey.hideWindowRecordingWarning, "true");
              onClose();
            }}
          >
            不再提示
          </button>
          <button type="button" className="primary" onClick={onClose}>
            知道了
          </button>
        </>
      }
    >
      录制窗口时，请保持窗口不被最小化；窗口被遮挡的部分可能无法录制，窗口关闭后录制会停止。
    </Dialog>
  );
}
