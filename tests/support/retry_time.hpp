#pragma once
// The sender's back-off without real waits: every wait is recorded and moves a clock of the
// test's own forward by its length, so the deadlines of the request functions pass as they
// would. A loop that keeps waiting is stopped by an exception instead of hanging the test.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "net.hpp"

namespace velk::test {

class FakeRetryTime {
 public:
  FakeRetryTime() {
    previous_sleeper_ = set_retry_sleeper([this](std::chrono::seconds wait) {
      std::lock_guard lock(mutex_);
      if (waits.size() >= kMostWaits) throw std::runtime_error("the back-off never ends");
      waits.push_back(wait.count());
      now_ += wait;
    });
    previous_clock_ = set_retry_clock([this] {
      std::lock_guard lock(mutex_);
      return now_;
    });
  }
  ~FakeRetryTime() {
    set_retry_sleeper(previous_sleeper_);
    set_retry_clock(previous_clock_);
  }
  FakeRetryTime(const FakeRetryTime&) = delete;
  FakeRetryTime& operator=(const FakeRetryTime&) = delete;

  // Moves the clock as time spent outside the back-off would.
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  // The waits in seconds, in the order they were asked for.
  std::vector<std::int64_t> waits;

 private:
  static constexpr std::size_t kMostWaits = 200;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  RetrySleeper previous_sleeper_;
  RetryClock previous_clock_;
};

}  // namespace velk::test
