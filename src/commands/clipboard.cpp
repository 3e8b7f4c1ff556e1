/*
 * Passes text to the app shell's clipboard, or fails without a shell.
 */
#include "commands/clipboard.hpp"

namespace velk {

Result<void> clipboard_write(AppHandle& app, std::string text) {
  if (!app.shell) return fail("clipboard unavailable: the app has no window");
  return app.shell->write_clipboard(text);
}

}  // namespace velk
