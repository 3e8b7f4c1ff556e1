#include "runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace velk {
namespace {

// Tasks that wait for each other only finish if every one of them gets a worker: a pool of
// fixed size smaller than the group would hang here.
TEST(Runtime, WaitingTasksDoNotStarveEachOther) {
  constexpr int kTasks = 40;
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  int finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    spawn_task([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived == kTasks; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kTasks; }))
      << "only " << arrived << " of " << kTasks << " tasks got a worker";
  lock.unlock();
  wait_for_tasks();
}

TEST(Runtime, AThrowingTaskDoesNotStopThePool) {
  spawn_task([] { throw std::runtime_error("boom"); });
  std::promise<int> done;
  spawn_task([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
  wait_for_tasks();
}

}  // namespace
}  // namespace velk
