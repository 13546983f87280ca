// Test-session helper, preloaded into xdg-desktop-portal-wlr only (scripts/wayland-session).
//
// xdg-desktop-portal-wlr 0.7 fails every screen cast on a compositor without a GPU: it waits
// for the screencopy frame's `linux_dmabuf` event (a DMA-BUF format it could offer) before it
// starts a stream, and the pixman renderer never sends one, although the portal then copies
// into shared memory only. This library wraps the event listener of each
// `zwlr_screencopy_frame_v1` proxy: when a frame's events end (`buffer_done`) without a
// `linux_dmabuf` event, it first reports the shared-memory buffer's format and size as one.
// Every other event is passed on unchanged. The listener layout is the protocol's event order.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

typedef void (*buffer_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
typedef void (*flags_fn)(void*, struct wl_proxy*, uint32_t);
typedef void (*ready_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
typedef void (*failed_fn)(void*, struct wl_proxy*);
typedef void (*damage_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
typedef void (*dmabuf_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
typedef void (*done_fn)(void*, struct wl_proxy*);

struct frame_listener {
  buffer_fn buffer;
  flags_fn flags;
  ready_fn ready;
  failed_fn failed;
  damage_fn damage;
  dmabuf_fn linux_dmabuf;
  done_fn buffer_done;
};

struct wrapped {
  const struct frame_listener* inner;
  void* data;
  uint32_t shm_format, width, height;
  int saw_dmabuf;
};

// wl_shm formats 0 and 1 are the only ones not equal to their DRM fourcc.
static uint32_t drm_format(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241; /* AR24 */
  if (shm_format == 1) return 0x34325258; /* XR24 */
  return shm_format;
}

static void on_buffer(void* d, struct wl_proxy* f, uint32_t format, uint32_t w, uint32_t h,
                      uint32_t stride) {
  struct wrapped* x = d;
  x->shm_format = format;
  x->width = w;
  x->height = h;
  if (x->inner->buffer) x->inner->buffer(x->data, f, format, w, h, stride);
}
static void on_flags(void* d, struct wl_proxy* f, uint32_t flags) {
  struct wrapped* x = d;
  if (x->inner->flags) x->inner->flags(x->data, f, flags);
}
static void on_ready(void* d, struct wl_proxy* f, uint32_t hi, uint32_t lo, uint32_t ns) {
  struct wrapped* x = d;
  if (x->inner->ready) x->inner->ready(x->data, f, hi, lo, ns);
  free(x);  // `ready` and `failed` are a frame's last events
}
static void on_failed(void* d, struct wl_proxy* f) {
  struct wrapped* x = d;
  if (x->inner->failed) x->inner->failed(x->data, f);
  free(x);
}
static void on_damage(void* d, struct wl_proxy* f, uint32_t a, uint32_t b, uint32_t c, uint32_t e) {
  struct wrapped* x = d;
  if (x->inner->damage) x->inner->damage(x->data, f, a, b, c, e);
}
static void on_dmabuf(void* d, struct wl_proxy* f, uint32_t format, uint32_t w, uint32_t h) {
  struct wrapped* x = d;
  x->saw_dmabuf = 1;
  if (x->inner->linux_dmabuf) x->inner->linux_dmabuf(x->data, f, format, w, h);
}
static void on_done(void* d, struct wl_proxy* f) {
  struct wrapped* x = d;
  if (!x->saw_dmabuf && x->inner->linux_dmabuf) {
    x->inner->linux_dmabuf(x->data, f, drm_format(x->shm_format), x->width, x->height);
  }
  if (x->inner->buffer_done) x->inner->buffer_done(x->data, f);
}

static const struct frame_listener kWrapper = {on_buffer, on_flags,  on_ready, on_failed,
                                               on_damage, on_dmabuf, on_done};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*) = NULL;
  if (real == NULL) {
    real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT,
                                                                    "wl_proxy_add_listener");
  }
  const char* cls = wl_proxy_get_class(proxy);
  if (cls == NULL || strcmp(cls, "zwlr_screencopy_frame_v1") != 0) {
    return real(proxy, implementation, data);
  }
  // One small record per captured frame, freed with the frame's last event.
  struct wrapped* x = calloc(1, sizeof *x);
  if (x == NULL) return real(proxy, implementation, data);
  x->inner = (const struct frame_listener*)implementation;
  x->data = data;
  return real(proxy, (void (**)(void)) & kWrapper, x);
}
