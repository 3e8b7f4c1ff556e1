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

#include <gtest/gtest.h>

#include "config.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"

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

using FileSet = std::map<std::string, std::string>;

// A switch of a whole folder, killed at every step in turn: `prepare` lays down the old set for
// the next round and names the app paths and the folder switched; after each kill that folder
// holds the old set or the new one whole, and the next start (which clears leftovers) keeps it so
// and leaves no temporary name beside it. Both outcomes must be seen, over several kills.
inline void expect_whole_set_after_every_kill(
    const FileSet& old_set, const FileSet& new_set,
    const std::function<std::pair<AppPaths, std::filesystem::path>()>& prepare,
    const std::function<bool(const std::function<void()>&)>& operation) {
  int kills = 0;
  bool saw_old = false;
  bool saw_new = false;
  for (int step = 1;; ++step) {
    const auto [paths, folder] = prepare();
    const StepRun run = run_killed_at_step(step, operation);
    ASSERT_NE(run, StepRun::Failed) << "step " << step;
    const FileSet left = folder_files(folder);
    if (run == StepRun::Finished) {
      EXPECT_EQ(left, new_set);
      break;
    }
    ++kills;
    EXPECT_TRUE(left == old_set || left == new_set) << "killed at step " << step;
    saw_old = saw_old || left == old_set;
    saw_new = saw_new || left == new_set;
    clear_leftover_temporaries(paths);
    EXPECT_EQ(folder_files(folder), left) << "step " << step;
    for (const std::filesystem::path& place : {paths.data_dir, backups_dir(paths), folder}) {
      for (const std::string& name : folder_names(place)) {
        EXPECT_FALSE(is_temporary_name(name)) << name << " after a kill at step " << step;
      }
    }
  }
  EXPECT_GE(kills, 8);
  EXPECT_TRUE(saw_old && saw_new);
}

}  // namespace velk::test
