#pragma once
// The real-window test program: the real shell and the real dispatcher run on the main thread;
// the tests run on a worker thread and drive the windows through the shell.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "platform/shell.hpp"

namespace velk::e2e {

// The label of the app window the first-paint test opens beside the main one.
inline constexpr std::string_view kFirstPaintWindow = "first-paint";

// The running shell and the application handle the dispatcher serves.
platform::Shell& shell();
AppHandle& app();

// Everything handed to the desktop's opener so far (nothing is really opened in tests).
std::vector<std::string> opened_links();
// Waits (bounded) until `url` has been handed to the opener.
bool wait_for_opened(const std::string& url);

// Writes a screenshot of the screen to the artifacts folder; gives its path or "".
std::string save_screenshot(const std::string& name);

}  // namespace velk::e2e
