// The page side of the IPC bridge, installed at document start in the top frame of every
// window. It does nothing on a page of any other origin.
#pragma once

#include <string>
#include <string_view>

namespace brisko::shell::linux_backend {

// `label_json` is the window's label as a JSON string literal.
inline std::string bridge_script(std::string_view origin_json, std::string_view label_json,
                                 std::string_view desktop_json) {
  // The script is built from fixed JavaScript with three values pasted in between. All of it sits
  // in one function called at once, so the early returns leave the page untouched and the maps
  // stay private.
  std::string s = R"JS((() => {
  'use strict';
  if (window.top !== window || location.origin !== )JS";
  // Pasted without escaping, as are the other two values: each must already be a complete
  // JavaScript literal, with its quotes.
  s += origin_json;
  // The second return keeps a repeated run from failing, since the property defined at the end
  // cannot be redefined; it also keeps the listeners already registered.
  s += R"JS() return;
  if (window.__BRISKO__) return;
  const label = )JS";
  s += label_json;
  s += R"JS(;
  const desktopDir = )JS";
  // Either a string literal or null; null reaches the page as undefined.
  s += desktop_json;
  // invoke rejects with plain strings, not Error objects. Listeners sit in a Set per event, so
  // adding a function twice calls it once. dispatch walks a copy, which lets a listener add or
  // remove others, and catches errors per listener so one failure does not stop the rest. retain
  // stores the payload before dispatching, so a listener added during that dispatch gets the new
  // value. The replay in listen runs as a microtask, after listen has returned, and checks that
  // the function is still registered.
  s += R"JS(;
  const listeners = new Map();
  // Events the program keeps for this page (the latest payload of each): handed to every
  // listener of the event, also to one registered after the event came.
  const retained = new Map();
  const handler = () =>
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brisko;
  const errorText = (e) =>
    (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  function invoke(command, args) {
    const h = handler();
    if (!h) return Promise.reject('bridge unavailable');
    let message;
    try {
      message = { cmd: String(command), args: args === undefined ? {} : args };
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return h.postMessage(message).then((v) => v, (e) => { throw errorText(e); });
  }
  function unlisten(event, fn) {
    const set = listeners.get(event);
    if (set) { set.delete(fn); if (set.size === 0) listeners.delete(event); }
  }
  function listen(event, fn) {
    if (typeof fn !== 'function') return Promise.reject('listener must be a function');
    event = String(event);
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(fn);
    if (retained.has(event)) {
      const payload = retained.get(event);
      queueMicrotask(() => {
        const now = listeners.get(event);
        if (!now || !now.has(fn)) return;
        try { fn({ event, payload }); } catch (e) { console.error('event listener of', event, e); }
      });
    }
    return Promise.resolve(() => unlisten(event, fn));
  }
  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn({ event, payload }); } catch (e) { console.error('event listener of', event, e); }
    }
  }
  function retain(event, payload) {
    retained.set(event, payload);
    dispatch(event, payload);
  }
  const win = (cmd) => () => invoke('plugin:window|' + cmd).then(() => undefined);
  const api = {
    label,
    desktopDir: desktopDir === null ? undefined : desktopDir,
    invoke,
    listen,
    unlisten,
    emit: (event, payload) =>
      invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      invoke('plugin:event|emit_to',
             { target, event, payload: payload === undefined ? null : payload }),
    window: Object.freeze({
      show: win('show'), hide: win('hide'), focus: win('set_focus'),
      minimize: win('minimize'), close: win('close'),
    }),
    pickFolder: (title) =>
      invoke('plugin:dialog|open', { title: title === undefined ? '' : String(title),
                                     directory: true }),
    openPath: (path) => invoke('plugin:opener|open_path', { path }).then(() => undefined),
    shortcuts: Object.freeze({
      register: (shortcut) => invoke('plugin:global-shortcut|register', { shortcut }),
      unregister: (shortcut) =>
        invoke('plugin:global-shortcut|unregister', { shortcut }).then(() => undefined),
      unregisterAll: () => invoke('plugin:global-shortcut|unregister_all').then(() => undefined),
    }),
    __dispatch: dispatch,
    __retain: retain,
  };
  Object.defineProperty(window, '__BRISKO__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  // The api object and its nested groups are frozen, so page code cannot swap out their functions.
  // __dispatch and __retain are the entry points for events: the first reaches current listeners
  // only, the second later ones too.
  return s;
}

}  // namespace brisko::shell::linux_backend
