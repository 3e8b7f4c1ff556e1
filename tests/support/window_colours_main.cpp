// Watches one pixel of a window on the display and prints its colour each time it changes, as
// "<milliseconds since the start> <rrggbb>", until it is ended. The end-to-end tests read from it
// which colours a page showed from frame to frame (a picture per frame through WebDriver would
// come far too slowly to see a frame that lasts a fraction of a second).
// Usage: window_colours <window id> <x> <y>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc != 4) {
    std::fprintf(stderr, "usage: window_colours <window id> <x> <y> (with a display)\n");
    return 2;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) {
    std::fprintf(stderr, "an X display is needed\n");
    return 2;
  }
  const auto xid = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (!window) {
    std::fprintf(stderr, "no window %s\n", argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string last;
  for (;;) {
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
    if (!pixel) return 1;  // the window is gone
    const guchar* p = gdk_pixbuf_get_pixels(pixel);
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", p[0], p[1], p[2]);
    g_object_unref(pixel);
    if (last != colour) {
      last = colour;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
      std::printf("%lld %s\n", static_cast<long long>(ms), colour);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
