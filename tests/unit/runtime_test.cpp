#include "runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>
#include <algorithm>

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

// A lane runs its tasks one at a time in the order given, off the caller's thread; a throwing
// task does not stop the ones after it.
TEST(Runtime, LaneRunsItsTasksOneAtATimeInOrder) {
  TaskLane lane;
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int most_at_once = 0;
  const auto caller = std::this_thread::get_id();
  bool on_caller = false;
  for (int i = 0; i < 50; ++i) {
    spawn_in_lane(lane, [&, i] {
      {
        std::lock_guard lock(mutex);
        most_at_once = std::max(most_at_once, ++running);
        on_caller = on_caller || std::this_thread::get_id() == caller;
      }
      std::this_thread::yield();
      std::lock_guard lock(mutex);
      --running;
      order.push_back(i);
      if (i == 10) throw std::runtime_error("boom");
    });
  }
  wait_for_tasks();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(on_caller);
  // The lane takes tasks again once it has drained.
  std::promise<int> done;
  spawn_in_lane(lane, [&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
  wait_for_tasks();
}

}  // namespace
}  // namespace velk
