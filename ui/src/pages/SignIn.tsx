// Account sign-in with a way to skip it.
import { useLocation, useNavigate } from "react-router-dom";
import { redirectAfterSignIn } from "../logic/auth";

export function SignInComponent() {
  const location = useLocation();
  const navigate = useNavigate();
  const message = (location.state as { message?: string } | null)?.message ?? null;
  const target = redirectAfterSignIn(location.search);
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
        <p className="hint">账号服务暂未接入此版本，你可以跳过登录，直接使用全部录制功能。</p>
        <button type="button" className="primary start-button" onClick={() => navigate(target, { replace: true })} autoFocus>
          跳过登录
        </button>
      </div>
    </div>
  );
}
