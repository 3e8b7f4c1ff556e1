// Prints the text on the desktop's clipboard, read through GTK as any other desktop program
// would, so the end-to-end tests can check what the app copied. Exits 1 when it holds no text.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 2;
  }
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return 1;
  std::fputs(text, stdout);
  g_free(text);
  return 0;
}
