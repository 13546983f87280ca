// A button that opens a folder in the desktop's file manager, and says so when nothing opened it
// (no file manager, or it failed).
import { useState } from "react";
import { errorText, type Bridge } from "../ipc/bridge";

export function OpenFolderButton({ b, folder, label }: { b: Bridge; folder: string; label: string }) {
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <button
        type="button"
        onClick={() => {
          setError(null);
          Promise.resolve(b.openPath(folder)).catch((e) => setError(`无法打开文件夹: ${errorText(e)}`));
        }}
      >
        {label}
      </button>
      {error ? (
        <span className="error-text" role="alert">
          {error}
        </span>
      ) : null}
    </>
  );
}
