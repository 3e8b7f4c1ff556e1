#pragma once
// Writes made on another thread while a switch of the private folder runs, and whether the
// switch holds the private files' locks at each of its steps.
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "private_files.hpp"
#include "util/result.hpp"

namespace velk::test {

// Whether every private file's lock is free now, tried from another thread as a writer would.
inline bool every_private_file_lock_free() {
  return std::async(std::launch::async, [] {
           for (std::size_t i = 0; i < PRIVATE_FILE_NAMES.size(); ++i) {
             PrivateFileMutex& mutex = private_file_mutex(static_cast<PrivateFile>(i));
             if (!mutex.try_lock()) return false;
             mutex.unlock();
           }
           return true;
         }).get();
}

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
