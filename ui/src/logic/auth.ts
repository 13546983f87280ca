// The sign-in guard: an expired access token sends the user to the sign-in page.
import { storage, StorageKey } from "../store/local";

export const EXPIRED_MESSAGE = "登录已过期，请重新登录";

/** Decodes base64url (also plain base64), with or without padding, into UTF-8 text. */
export function decodeBase64Url(part: string): string | null {
  let s = part.replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(s)) return null;
  s = s.replace(/=+$/, "");
  if (s.length % 4 === 1) return null;
  s += "=".repeat((4 - (s.length % 4)) % 4);
  try {
    const bin = atob(s);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

/** The `exp` claim of a token's payload, or null when it cannot be read. */
export function tokenExpiry(token: string): number | null {
  const parts = token.split(".");
  if (parts.length < 2) return null;
  const text = decodeBase64Url(parts[1]);
  if (text === null) return null;
  try {
    const payload = JSON.parse(text) as unknown;
    if (payload && typeof payload === "object" && "exp" in payload) {
      const exp = (payload as { exp: unknown }).exp;
      if (typeof exp === "number" && Number.isFinite(exp)) return exp;
    }
  } catch {
    // unreadable payload
  }
  return null;
}

/** Expired when `exp` is at or before now (seconds), or cannot be read. */
export function isTokenExpired(token: string, nowSeconds: number): boolean {
  const exp = tokenExpiry(token);
  return exp === null || exp <= nowSeconds;
}

export type GuardResult = { allow: true } | { allow: false; message: string; redirect: string };

/**
 * Guard of the recorder and admin routes. With no token, or a valid one, the route opens; an
 * expired token is removed and the user goes to sign-in with the way back.
 */
export function checkRouteGuard(path: string, nowSeconds: number = Date.now() / 1000): GuardResult {
  const token = storage().getItem(StorageKey.accessToken);
  if (!token) return { allow: true };
  if (!isTokenExpired(token, nowSeconds)) return { allow: true };
  storage().removeItem(StorageKey.accessToken);
  return { allow: false, message: EXPIRED_MESSAGE, redirect: `/sign-in?redirectURL=${path}` };
}

/** Where the sign-in page leads after signing in or skipping. */
export function redirectAfterSignIn(search: string): string {
  const target = new URLSearchParams(search).get("redirectURL");
  if (target && target.startsWith("/") && !target.startsWith("//")) return target;
  return "/screen-recorder";
}
