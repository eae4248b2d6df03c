// Reads a test display the way a window manager or a screenshot tool would:
// top-level windows by title, their map state, size, size hints, EWMH state
// and icon, and their pixels.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::test {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, row by row
  [[nodiscard]] std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // The program creates and destroys windows while the probe looks: a
    // window gone meanwhile only gives empty answers.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X11Probe() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  explicit operator bool() const { return dpy_ != nullptr; }

  // The first child of the root window whose _NET_WM_NAME (or WM_NAME) is
  // `title`.
  std::optional<Window> find_toplevel(const std::string& title) {
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
      if (name(children[i]) == title) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::string name(Window w) {
    auto utf8 = property_bytes(w, "_NET_WM_NAME", atom("UTF8_STRING"));
    if (!utf8.empty()) return utf8;
    char* text = nullptr;
    std::string out;
    if (XFetchName(dpy_, w, &text) != 0 && text != nullptr) {
      out = text;
      XFree(text);
    }
    return out;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
  }

  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }

  // The window's top-left corner on the screen.
  std::pair<int, int> position(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // The minimum size of WM_NORMAL_HINTS, when the hint is set.
  std::optional<std::pair<int, int>> min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(dpy_, w, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }

  std::vector<std::string> net_wm_state(Window w) {
    std::vector<std::string> names;
    for (unsigned long a : property_longs(w, "_NET_WM_STATE", XA_ATOM)) {
      char* n = XGetAtomName(dpy_, a);
      names.emplace_back(n);
      XFree(n);
    }
    return names;
  }

  // The sizes of the images in _NET_WM_ICON, in order.
  std::vector<std::pair<unsigned long, unsigned long>> icon_sizes(Window w) {
    const auto data = property_longs(w, "_NET_WM_ICON", XA_CARDINAL);
    std::vector<std::pair<unsigned long, unsigned long>> sizes;
    for (std::size_t i = 0; i + 1 < data.size();) {
      const unsigned long width = data[i], height = data[i + 1];
      sizes.emplace_back(width, height);
      i += 2 + width * height;
    }
    return sizes;
  }

  // Asks the window to close, as a window manager's close button does:
  // WM_DELETE_WINDOW of WM_PROTOCOLS.
  void close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &event);
    XFlush(dpy_);
  }

  // The window's pixels as the X server holds them.
  std::optional<RgbImage> capture(Window w) {
    const auto [width, height] = size(w);
    XImage* image = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    RgbImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    out.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        out.rgb.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
        out.rgb.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
        out.rgb.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
      }
    }
    XDestroyImage(image);
    return out;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  std::vector<unsigned long> property_longs(Window w, const char* prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, atom(prop), 0, 1 << 24, False, type, &actual, &format, &n, &after, &data) ==
            Success &&
        data != nullptr) {
      if (format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        out.assign(longs, longs + n);
      }
      XFree(data);
    }
    return out;
  }

  std::string property_bytes(Window w, const char* prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, w, atom(prop), 0, 4096, False, type, &actual, &format, &n, &after, &data) ==
            Success &&
        data != nullptr) {
      if (format == 8) out.assign(reinterpret_cast<const char*>(data), n);
      XFree(data);
    }
    return out;
  }

  Display* dpy_;
};

}  // namespace kv::test
