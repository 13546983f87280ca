// WeChat and Apple sign-in windows: what the sign-in page asks for and how it reads the answer.
import type { Software } from "../ipc/types";

/** The key of the product configuration that holds the WeChat application id. */
export const WECHAT_APP_ID_KEY = "wechat_app_id";

export function wechatAppId(product: Software | null | undefined): string {
  const v = product?.[WECHAT_APP_ID_KEY];
  return typeof v === "string" ? v : "";
}

export type WechatOutcome = { kind: "code"; code: string } | { kind: "error"; text: string } | { kind: "closed" };

/** The outcome for our request, or null when the event answers another request. */
export function readWechatResult(payload: unknown, requestId: string): WechatOutcome | null {
  if (!Array.isArray(payload) || payload.length !== 3 || payload[0] !== requestId) return null;
  const [, code, error] = payload as unknown[];
  if (typeof error === "string" && error !== "") return { kind: "error", text: error };
  if (typeof code === "string" && code !== "") return { kind: "code", code };
  return { kind: "closed" };
}

/** What the page shows for an outcome (the code itself is never shown). */
export function wechatOutcomeText(outcome: WechatOutcome): string {
  switch (outcome.kind) {
    case "code":
      return "微信授权成功，但账号服务暂未接入此版本，请跳过登录。";
    case "error":
      return outcome.text;
    case "closed":
      return "微信登录已取消";
  }
}
