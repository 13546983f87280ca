// The desktop-wide shortcuts: this window registers the active ones (again whenever their
// configuration changes) and sends each press to the window that runs its action.
import { useEffect } from "react";
import type { Bridge } from "../../ipc/bridge";
import { activeShortcuts, loadShortcuts, windowForAction } from "../../logic/shortcuts";

export function useGlobalShortcuts(b: Bridge, recording: boolean) {
  useEffect(() => {
    const sc = b.host?.shortcuts;
    if (!sc) return;
    let off: (() => void) | null = null;
    const register = async () => {
      await sc.unregisterAll();
      for (const e of activeShortcuts(loadShortcuts())) {
        const ok = await sc.register(e.key);
        if (!ok) console.error(`快捷键注册失败: ${e.key}`);
      }
    };
    void register();
    void b.listenRaw("global-shortcut", (key) => {
      const entry = activeShortcuts(loadShortcuts()).find((e) => e.key === key);
      if (!entry) return;
      void b.emitTo(windowForAction(entry.action, recording), "shortcut-triggered", entry.action);
    }).then((u) => (off = u));
    let offCfg: (() => void) | null = null;
    void b.listen("shortcut-config-updated", () => void register()).then((u) => (offCfg = u));
    return () => {
      off?.();
      offCfg?.();
    };
  }, [b, recording]);
}
