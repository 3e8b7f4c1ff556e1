#pragma once
// Helpers of the install tests: running programs with a chosen environment, starting the
// installed app and waiting for its window, and reading the PNG images we write.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net.hpp"

namespace velk::test {

using Environment = std::map<std::string, std::string>;

// This process's environment without the variables that would lead an installer or the app
// into the real home or to real services: HOME, XDG_*, ZEZUV_* and VELK_*.
Environment clean_environment();

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not end normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs a program to its end with standard input from /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env);

// A started program, ended (SIGTERM, then reaped) when the object goes.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const Environment& env);
  // Takes over a child process started elsewhere (not yet reaped).
  explicit RunningProcess(pid_t pid) : pid_(pid) {}
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // True while the program has not ended.
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits (bounded) until the process shows a window with exactly this title on the display.
bool wait_for_window_titled(pid_t pid, const std::string& title);

// Starts the program of a desktop entry as a desktop menu does (the entry's Exec line, read
// by GIO), with the environment changed as given (an empty value unsets); -1 on failure.
pid_t launch_desktop_entry(const std::filesystem::path& entry, const Environment& changes,
                           std::string& error);

// Starts the app of an installed desktop entry as a menu does, for a user whose home is `home`,
// with every service at `urls`, and checks that it is `program` and shows its main window (the
// title is set once start-up has built the app paths). The app is ended afterwards. Skips
// without a display.
void expect_app_starts_from_entry(const std::filesystem::path& entry,
                                  const std::filesystem::path& home, const ServiceUrls& urls,
                                  const std::filesystem::path& program);

// Width and height from a PNG file's header; nothing when the file is no PNG image.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file);

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, row by row
};
// Decodes an 8-bit RGBA PNG image whose rows use no filter (as our icon tool writes them).
std::optional<RgbaImage> decode_plain_png(const std::string& bytes);

// The entry names of a ZIP archive in directory order.
std::vector<std::string> zip_entry_names(const std::filesystem::path& archive);
// The bytes of one entry of a ZIP archive; nothing when it cannot be read.
std::optional<std::string> zip_entry_bytes(const std::filesystem::path& archive,
                                           const std::string& name);

}  // namespace velk::test
