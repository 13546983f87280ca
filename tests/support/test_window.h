// Test helper: a plain X window of one colour that a test can move, resize, repaint and close.
// Header-only; tests link PkgConfig::XCB.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace brisko::testing {

class TestWindow {
 public:
  // override_redirect keeps the window manager from moving or decorating it.
  TestWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
             std::uint32_t rgb, bool override_redirect = true)
      : width_(width), height_(height) {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {rgb, override_redirect ? 1u : 0u,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    fill(rgb);
    if (!override_redirect) {
      // The window manager places a managed window; put it where the test asked.
      move(x, y);
    }
  }
  ~TestWindow() { close(); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  xcb_window_t id() const { return window_; }

  void fill(std::uint32_t rgb) { fill_rect(0, 0, width_, height_, rgb); }

  void fill_rect(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                 std::uint32_t rgb) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &r);
    sync();
  }

  void move(std::int32_t x, std::int32_t y) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
  }

  void resize(std::uint16_t w, std::uint16_t h) {
    width_ = w;
    height_ = h;
    const std::uint32_t values[] = {w, h};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    sync();
  }

  // Destroys the window now and waits until the server has done it.
  void close() {
    if (conn_ == nullptr) return;
    xcb_destroy_window(conn_, window_);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  // Round trip, then a short pause so the server has painted.
  void sync() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint16_t width_;
  std::uint16_t height_;
};

}  // namespace brisko::testing
