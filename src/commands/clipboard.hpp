#pragma once
// The clipboard command.
#include <string>

#include "lib.hpp"

namespace velk {

// Command: puts the text on the system clipboard, where it stays after the app exits.
[[nodiscard]] Result<void> clipboard_write(AppHandle& app, std::string text);

}  // namespace velk
