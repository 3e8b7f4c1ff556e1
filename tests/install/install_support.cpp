/*
 * Starts programs with an explicit environment, launches an app from its desktop entry through GIO
 * and checks its window, and reads PNG images and ZIP entries. run_process and RunningProcess
 * share one spawn helper: the first collects the output to its end and then reaps the child, the
 * second holds the pid and reaps it in running() or in the destructor. launch_desktop_entry leaves
 * its child unreaped, so that a RunningProcess can take it over. Failures to start or to open come
 * back as values (-1, an empty optional, an empty list), which the caller has to check.
 */
#include "install/install_support.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "context/context.hpp"

extern char** environ;

namespace velk::test {
namespace {

std::vector<std::string> env_lines(const Environment& env) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : env) lines.push_back(name + "=" + value);
  return lines;
}

// The result points into the strings' own buffers, so `texts` must outlive it and stay unchanged.
// The closing null pointer is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Needs at least a program name in argv. A negative output_fd leaves the child with our own
// standard output and error.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, int output_fd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> lines = env_lines(env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(lines);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    // dup2 clears close-on-exec on the new descriptor, so 1 and 2 stay open in the program while
    // the pipe's original ends, opened with O_CLOEXEC, close there.
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  }
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, and the pid means something only when that is 0.
  return rc == 0 ? pid : -1;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

Environment clean_environment() {
  Environment env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string line = *entry;
    // Splits at the first '=', so a value may hold more of them: A=b=c gives the name A and the
    // value b=c.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("ZEZUV_") ||
        name.starts_with("VELK_")) {
      continue;
    }
    env[name] = line.substr(eq + 1);
  }
  return env;
}

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  // Our copy of the write end is closed right after the start: read reports the end of the output
  // only once no write end is open anywhere.
  const pid_t pid = spawn(argv, env, fds[1]);
  ::close(fds[1]);
  ProcessResult result;
  char buffer[4096];
  // Read before waiting: a child that fills the pipe blocks until someone reads, so calling
  // waitpid first could hang both sides.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  ::close(fds[0]);
  if (pid < 0) {
    result.output += "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal has no exit code and keeps the default -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const Environment& env)
    : pid_(spawn(argv, env, -1)) {}

RunningProcess::~RunningProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled. A failed
  // start has pid -1, which kill would take as every process we may signal.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits for the real end, so a caller can look at the folders the program left once the object
  // is gone.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool RunningProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
  // reaps it. `reaped_` must remember that: a second call would return -1 and look like a running
  // program.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool wait_for_window_titled(pid_t pid, const std::string& title) {
  std::string pattern = "^";
  for (char c : title) {
    // xdotool takes a regular expression, so special characters are escaped: "App v1.2" becomes
    // "^App v1\.2$".
    if (std::strchr(".^$*+?()[]{}|\\", c)) pattern += '\\';
    pattern += c;
  }
  pattern += "$";
  // --sync waits until a window matches, and `timeout` bounds that to 60 seconds. --all demands
  // both the pid and the name; otherwise either one would do.
  const auto result = run_process({"timeout", "60", "xdotool", "search", "--sync", "--all", "--pid",
                                   std::to_string(pid), "--name", pattern},
                                  clean_environment());
  return result.exit_code == 0;
}

pid_t launch_desktop_entry(const std::filesystem::path& entry, const Environment& changes,
                           std::string& error) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) {
    error = "GIO cannot read the desktop entry";
    return -1;
  }
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      g_app_launch_context_unsetenv(context, name.c_str());
    } else {
      g_app_launch_context_setenv(context, name.c_str(), value.c_str());
    }
  }
  pid_t pid = -1;
  GError* failure = nullptr;
  // The unary plus turns the lambda into a plain function pointer. GIO hands it the address of
  // `pid` as user data.
  const auto on_started =
      +[](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<pid_t*>(out) = started; };
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the app our direct child, which the caller can and must wait
  // for.
  if (!g_desktop_app_info_launch_uris_as_manager(
          info, nullptr, context,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
          nullptr, on_started, &pid, &failure)) {
    error = failure ? failure->message : "launch failed";
    if (failure) g_error_free(failure);
    pid = -1;
  }
  g_object_unref(context);
  g_object_unref(info);
  return pid;
}

void expect_app_starts_from_entry(const std::filesystem::path& entry,
                                  const std::filesystem::path& home, const ServiceUrls& urls,
                                  const std::filesystem::path& program) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run under scripts/with-display.sh";
  std::string error;
  // The empty XDG values unset those variables, so the app falls back to the folders below `home`.
  const pid_t pid = launch_desktop_entry(entry,
                                         {{"HOME", home.string()},
                                          {"XDG_DATA_HOME", ""},
                                          {"XDG_CONFIG_HOME", ""},
                                          {"XDG_CACHE_HOME", ""},
                                          {"VELK_SIGN_IN_BASE_URL", urls.sign_in},
                                          {"VELK_OWNER_API_BASE_URL", urls.owner_api},
                                          {"VELK_TASK_GATEWAY_BASE_URL", urls.task_gateway},
                                          {"VELK_COMPOSITOR_BASE_URL", urls.compositor},
                                          {"VELK_WEB_SERVICE_BASE_URL", urls.web_service}},
                                         error);
  ASSERT_GT(pid, 0) << error;
  // Takes ownership before the checks, so the app is ended whether they pass or not.
  RunningProcess app(pid);
  EXPECT_TRUE(wait_for_window_titled(
      pid, std::string(kLongProductName) + " v" + std::string(kPackageVersion)));
  EXPECT_TRUE(app.running());
  // The kernel's exe link has its symbolic links resolved, so `program` must be made canonical
  // before the two are compared.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(program));
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share" / std::string(kAppIdentifier) /
                                            "storage/private"));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Covers the 8-byte signature, the chunk length, "IHDR" at 12, the width at 16 and the height at
  // 20. A shorter file gives nothing.
  unsigned char header[24] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  if (std::memcmp(header, "\x89PNG\r\n\x1a\n", 8) != 0 ||
      std::memcmp(header + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  return std::pair{be32(header + 16), be32(header + 20)};
}

std::optional<RgbaImage> decode_plain_png(const std::string& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // 33 bytes are the signature plus a whole IHDR chunk: 8 + 4 + 4 + 13 + 4.
  if (bytes.size() < 33 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  RgbaImage image;
  std::string packed;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(data + at);
    const std::string type(bytes, at + 4, 4);
    // A chunk is its body plus 12 bytes for length, type and checksum. The checksum is stepped
    // over, not compared.
    if (at + 12 + length > bytes.size()) return std::nullopt;
    const unsigned char* body = data + at + 8;
    if (type == "IHDR") {
      // Accepts only bit depth 8, colour type 6 (RGBA) and no interlacing, which the row
      // arithmetic below relies on.
      if (length != 13 || body[8] != 8 || body[9] != 6 || body[12] != 0) return std::nullopt;
      image.width = be32(body);
      image.height = be32(body + 4);
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before unpacking.
      packed.append(reinterpret_cast<const char*>(body), length);
    }
    at += 12 + length;
  }
  // Each row has a filter byte before its pixels: a width of 32 gives 129 bytes, and 32 such rows
  // 4128.
  const std::size_t row = std::size_t{image.width} * 4 + 1;
  std::string raw(row * image.height, '\0');
  // Goes in as the room available and comes out as the bytes written. Too much data makes
  // uncompress fail, too little shows in the comparison with raw.size().
  uLongf raw_size = raw.size();
  if (image.width == 0 ||
      uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                 reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
      raw_size != raw.size()) {
    return std::nullopt;
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Filter 0 means the bytes are stored as they are, so the row can be copied without its first
    // byte.
    if (raw[y * row] != 0) return std::nullopt;
    image.pixels.insert(image.pixels.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return image;
}

std::vector<std::string> zip_entry_names(const std::filesystem::path& archive) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened gives the same empty list as one without entries.
  if (!zip) return names;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) names.emplace_back(zip_get_name(zip, i, 0));
  zip_discard(zip);
  return names;
}

}  // namespace velk::test

namespace velk::test {

std::optional<std::string> zip_entry_bytes(const std::filesystem::path& archive,
                                           const std::string& name) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return std::nullopt;
  std::optional<std::string> bytes;
  if (zip_file_t* file = zip_fopen(zip, name.c_str(), 0)) {
    std::string data;
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) data.append(buffer, n);
    // zip_fread ends with 0 after the last byte and with -1 on an error, so a partly read entry
    // gives nothing, while an empty entry gives an empty string.
    if (n == 0) bytes = std::move(data);
    zip_fclose(file);
  }
  zip_discard(zip);
  return bytes;
}

}  // namespace velk::test
