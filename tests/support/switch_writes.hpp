#pragma once
// Writes made on another thread while a switch of the private folder runs, and which private
// files' locks the switch holds at each of its steps.
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>

#include "commands/history.hpp"
#include "commands/history_backups.hpp"

namespace velk::test {

// The program's own locks of the private files, taken through this wrapper, which notes whose
// lock is held. Read by the switch's step hook, on the switch's own thread.
class NotedLocks {
 public:
  PrivateFileLock lock() {
    return [this](std::string_view name, const std::function<Result<void>()>& work) {
      return with_private_file_locked(name, [&]() -> Result<void> {
        held_.insert(std::string(name));
        auto done = work();
        held_.erase(std::string(name));
        return done;
      });
    };
  }
  bool holds(const std::string& name) const { return held_.contains(name); }

 private:
  std::set<std::string> held_;
};

// A write started on another thread.
class WriteOnAnotherThread {
 public:
  explicit WriteOnAnotherThread(std::function<Result<void>()> write)
      : done_(std::async(std::launch::async, std::move(write)).share()) {}
  bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits for the write's end; its outcome.
  const Result<void>& outcome() const { return done_.get(); }

 private:
  std::shared_future<Result<void>> done_;
};

}  // namespace velk::test
