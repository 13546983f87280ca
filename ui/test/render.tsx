// Draws the application (or one component) into the test document the way a window shows it,
// and takes it down again after the test.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { vi } from "vitest";
import { App } from "../src/App";
import { setBridge } from "../src/ipc/bridge";
import { type FakeHost, fakeBridge } from "./fake-host";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let drawn: HTMLDivElement | null = null;

/** Draws `node` under a router into a new element of the document; the element. */
export async function renderNode(node: ReactNode): Promise<HTMLDivElement> {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const r = createRoot(element);
  root = r;
  drawn = element;
  await act(async () => {
    r.render(node);
  });
  return element;
}

/** Draws the application at `path` (with `beside` next to it in the router); the element. */
export function renderApp(path: string, beside: ReactNode = null): Promise<HTMLDivElement> {
  return renderNode(
    <MemoryRouter initialEntries={[path]}>
      <App />
      {beside}
    </MemoryRouter>,
  );
}

/** Draws the application at `path` with `host` answering its calls; the element. */
export function renderAppFor(host: FakeHost, path: string): Promise<HTMLDivElement> {
  setBridge(fakeBridge(host));
  return renderApp(path);
}

/** Lets the fake clock run `ms` milliseconds, with React's updates. */
export async function advance(ms = 10) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Clicks `element`, then lets the fake clock run 10 ms, with React's updates. */
export async function clickAndAdvance(element: Element | null) {
  await act(async () => {
    (element as HTMLElement).click();
    await vi.advanceTimersByTimeAsync(10);
  });
}

/** The button inside `within` whose text is `text`; throws, naming what is there, when none is. */
export function buttonIn(within: HTMLElement, text: string): HTMLButtonElement {
  const b = [...within.querySelectorAll("button")].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button ${text}: ${within.textContent}`);
  return b;
}

/** Unmounts what was drawn and removes its element; nothing when nothing is drawn. */
export function unmount() {
  const r = root;
  if (r) act(() => r.unmount());
  drawn?.remove();
  root = null;
  drawn = null;
}
