// Account sign-in with a way to skip it, and the Apple sign-in page of window "apple-sign-in".
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { bridge, errorText } from "../ipc/bridge";
import { redirectAfterSignIn } from "../logic/auth";
import { readWechatResult, wechatAppId, wechatOutcomeText } from "../logic/sign-in";
import { PRODUCT_ID } from "../logic/startup";
import { StorageKey, storage } from "../store/local";

function newRequestId(): string {
  return crypto.randomUUID();
}

/** The machine's identifier, which a sign-in hands the account service; asked once and kept. */
async function deviceId(b: ReturnType<typeof bridge>): Promise<string | null> {
  const kept = storage().getItem(StorageKey.deviceId);
  if (kept) return kept;
  const id = await b.tryInvoke("get_device_uuid");
  if (typeof id === "string" && id) storage().setItem(StorageKey.deviceId, id);
  return typeof id === "string" && id ? id : null;
}

export function SignInComponent() {
  const location = useLocation();
  const navigate = useNavigate();
  const b = bridge();
  const message = (location.state as { message?: string } | null)?.message ?? null;
  const target = redirectAfterSignIn(location.search);
  const [notice, setNotice] = useState<string | null>(null);
  const request = useRef<string | null>(null);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void b
      .listen("wechat-authorization-result", (payload) => {
        const id = request.current;
        if (id === null) return;
        const outcome = readWechatResult(payload, id);
        if (outcome === null) return;
        request.current = null;
        setNotice(wechatOutcomeText(outcome));
      })
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      });
    return () => {
      gone = true;
      unlisten?.();
      // Leaving the page gives up a WeChat sign-in still under way: its window goes too.
      closeWechatWindow();
    };
  }, [b]);

  function closeWechatWindow() {
    const id = request.current;
    if (id === null) return;
    request.current = null;
    void b.tryInvoke("close_wechat_sign_in_window", { requestId: id });
  }

  const wechat = async () => {
    setNotice(null);
    const product = (await b.tryInvoke("get_product_config", { productId: PRODUCT_ID })) ?? null;
    await deviceId(b);
    const requestId = request.current ?? newRequestId();
    request.current = requestId;
    try {
      await b.invoke("show_wechat_sign_in_window", {
        requestId,
        appId: wechatAppId(product),
        mode: "sign",
        production: true,
        fastLogin: false,
      });
    } catch (e) {
      request.current = null;
      setNotice(errorText(e));
    }
  };

  const apple = async () => {
    setNotice(null);
    try {
      await b.invoke("show_apple_sign_in_window", { mode: "sign" });
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  return (
    <div className="page signin-page">
      <div className="signin-card">
        <div className="app-mark" aria-hidden="true">
          ●
        </div>
        <h1>登录 brisko录屏</h1>
        {message ? (
          <div className="banner warn" role="alert">
            {message}
          </div>
        ) : null}
        {notice ? (
          <div className="banner" role="status">
            {notice}
          </div>
        ) : null}
        <p className="hint">账号服务暂未接入此版本，你可以跳过登录，直接使用全部录制功能。</p>
        <button type="button" onClick={() => void wechat()}>
          微信登录
        </button>
        <button type="button" onClick={() => void apple()}>
          Apple 登录
        </button>
        <button
          type="button"
          className="primary start-button"
          onClick={() => {
            closeWechatWindow();
            navigate(target, { replace: true });
          }}
          autoFocus
        >
          跳过登录
        </button>
      </div>
    </div>
  );
}

/** The page of window "apple-sign-in"; `mode` is "sign" or "bind". */
export function AppSignInApple() {
  const location = useLocation();
  const b = bridge();
  const mode = new URLSearchParams(location.search).get("mode");
  const binding = mode === "bind";
  return (
    <div className="page signin-page apple-sign-in" data-mode={mode ?? ""}>
      <div className="signin-card">
        <h1>{binding ? "绑定 Apple 账号" : "Apple 登录"}</h1>
        <p className="hint" role="status">
          Apple 账号服务暂未接入此版本，暂时无法通过 Apple 账号{binding ? "绑定" : "登录"}。
        </p>
        <button type="button" className="primary" onClick={() => void b.closeWindow()}>
          关闭
        </button>
      </div>
    </div>
  );
}
