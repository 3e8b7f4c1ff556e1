#pragma once
// Runs an operation in a child process that kills itself at its k-th step, to show what a kill
// at that moment leaves on disk; and the files of a folder, to compare what is left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace velk::test {

enum class StepRun { Killed, Finished, Failed };

// `operation` gets the hook it calls between its steps and says whether it succeeded; the child
// ends with SIGKILL at the `kill_at`-th call (counting from 1), or exits when it finishes first.
inline StepRun run_killed_at_step(
    int kill_at, const std::function<bool(const std::function<void()>&)>& operation) {
  const pid_t child = ::fork();
  if (child == 0) {
    int steps = 0;
    const bool ok = operation([&] {
      if (++steps == kill_at) ::raise(SIGKILL);
    });
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return StepRun::Killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? StepRun::Finished : StepRun::Failed;
}

// Every regular file below a folder: relative path -> bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) {
      files[std::filesystem::relative(it->path(), folder).string()] = read_file(it->path());
    }
  }
  return files;
}

// The names directly inside a folder.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velk::test
