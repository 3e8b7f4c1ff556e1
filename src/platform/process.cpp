// Process services of the platform: starting a program detached, and the delayed exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/shell.hpp"

extern char** environ;

namespace velk::platform {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to start");
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return fail(std::strerror(rc));
  // Its own session: no signal of the application's terminal or process group reaches it.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, args[0].c_str(), nullptr, &attr, pointers.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  // Reaped when it ends while the application still runs; the application never waits for it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Result<void> spawn_installer(const std::string& installer) {
  // The shell would only say later, where nobody reads it, that it cannot open the script.
  const int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  return spawn_detached({"/bin/sh", installer});
}

void Shell::exit_later(std::chrono::milliseconds delay, int code) {
  std::thread([this, delay, code] {
    std::this_thread::sleep_for(delay);
    exit(code);
  }).detach();
}

Result<void> Shell::start_detached(const std::string& program) { return spawn_installer(program); }

}  // namespace velk::platform
