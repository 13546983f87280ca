import { beforeEach, describe, expect, it } from "vitest";
import { checkRouteGuard, decodeBase64Url, EXPIRED_MESSAGE, isTokenExpired, redirectAfterSignIn } from "../src/logic/auth";
import { storage, useMemoryStorage } from "../src/store/local";

function b64url(text: string, pad: boolean): string {
  const b = btoa(String.fromCharCode(...new TextEncoder().encode(text))).replace(/\+/g, "-").replace(/\//g, "_");
  return pad ? b : b.replace(/=+$/, "");
}

function token(payload: object, pad = false): string {
  return `${b64url('{"alg":"HS256"}', pad)}.${b64url(JSON.stringify(payload), pad)}.sig`;
}

const NOW = 1_800_000_000;

describe("token expiry", () => {
  it.each([
    ["exp in the future", token({ exp: NOW + 60 }), false],
    ["exp exactly now", token({ exp: NOW }), true],
    ["exp in the past", token({ exp: NOW - 1 }), true],
    ["no exp claim", token({ sub: "u" }), true],
    ["exp not a number", token({ exp: "tomorrow" }), true],
    ["no payload part", "abc", true],
    ["payload not base64", "a.!!!.c", true],
    ["payload not JSON", `a.${b64url("not json", false)}.c`, true],
    ["padded payload", token({ exp: NOW + 60 }, true), false],
  ])("%s", (_name, t, expired) => {
    expect(isTokenExpired(t, NOW)).toBe(expired);
  });

  it("reads base64url characters that plain base64 writes as + and /", () => {
    // "?>?" encodes with "/" and "+" in plain base64; base64url writes "_" and "-".
    const payload = JSON.stringify({ exp: NOW + 5, n: "??>>~~" });
    const url = b64url(payload, false);
    expect(url).toMatch(/[-_]/);
    expect(decodeBase64Url(url)).toBe(payload);
    expect(isTokenExpired(`h.${url}.s`, NOW)).toBe(false);
  });
});

describe("route guard", () => {
  beforeEach(() => useMemoryStorage());

  it("opens the route without a token", () => {
    expect(checkRouteGuard("/screen-recorder", NOW)).toEqual({ allow: true });
  });

  it("opens the route with a valid token and keeps it", () => {
    storage().setItem("accessToken", token({ exp: NOW + 100 }));
    expect(checkRouteGuard("/screen-recorder", NOW)).toEqual({ allow: true });
    expect(storage().getItem("accessToken")).not.toBeNull();
  });

  it("sends an expired token to sign-in with the way back and removes it", () => {
    storage().setItem("accessToken", token({ exp: NOW - 100 }));
    expect(checkRouteGuard("/screen-recorder", NOW)).toEqual({
      allow: false,
      message: EXPIRED_MESSAGE,
      redirect: "/sign-in?redirectURL=/screen-recorder",
    });
    expect(EXPIRED_MESSAGE).toBe("登录已过期，请重新登录");
    expect(storage().getItem("accessToken")).toBeNull();
    expect(checkRouteGuard("/screen-recorder", NOW)).toEqual({ allow: true });
  });

  it("leads back only to paths of this application", () => {
    expect(redirectAfterSignIn("?redirectURL=/admin")).toBe("/admin");
    expect(redirectAfterSignIn("")).toBe("/screen-recorder");
    expect(redirectAfterSignIn("?redirectURL=https://evil.example/")).toBe("/screen-recorder");
    expect(redirectAfterSignIn("?redirectURL=//evil.example/")).toBe("/screen-recorder");
  });
});
