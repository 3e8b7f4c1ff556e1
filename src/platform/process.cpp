// Process services of the platform: starting a program detached, and the delayed exit.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/shell.hpp"

extern char** environ;

namespace velk::platform {

Result<void> spawn_detached(const std::string& program) {
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return fail(std::strerror(rc));
  // Its own session: no signal of the application's terminal or process group reaches it.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  // Reaped when it ends while the application still runs; the application never waits for it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

void Shell::exit_later(std::chrono::milliseconds delay, int code) {
  std::thread([this, delay, code] {
    std::this_thread::sleep_for(delay);
    exit(code);
  }).detach();
}

Result<void> Shell::start_detached(const std::string& program) { return spawn_detached(program); }

}  // namespace velk::platform
