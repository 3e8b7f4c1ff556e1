#include "runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace velk {
namespace {

// Idle workers linger a while for the next task, then end.
constexpr auto kIdleLinger = std::chrono::seconds(30);

// A task that throws is reported and ends alone: the thread that ran it goes on with the next.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

struct Pool {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  int idle = 0;
  int unfinished = 0;  // queued or running

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        const bool woke = work_ready.wait_for(lock, kIdleLinger, [&] { return !queue.empty(); });
        --idle;
        if (!woke) return;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_guarded(task);
      lock.lock();
      if (--unfinished == 0) all_done.notify_all();
    }
  }
};

Pool& pool() {
  static Pool* instance = new Pool();  // never destroyed: workers may outlive main
  return *instance;
}

}  // namespace

void spawn_task(std::function<void()> task) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.queue.push_back(std::move(task));
  ++p.unfinished;
  if (p.idle > static_cast<int>(p.queue.size()) - 1) {
    p.work_ready.notify_one();
  } else {
    std::thread([&p] { p.worker(); }).detach();
  }
}

void spawn_in_lane(TaskLane& lane, std::function<void()> task) {
  {
    std::lock_guard lock(lane.mutex);
    lane.queue.push_back(std::move(task));
    if (lane.draining) return;
    lane.draining = true;
  }
  // One task drains the lane; it counts as unfinished until the lane is empty.
  spawn_task([&lane] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(lane.mutex);
        if (lane.queue.empty()) {
          lane.draining = false;
          return;
        }
        next = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      run_guarded(next);
    }
  });
}

void wait_for_tasks() {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.all_done.wait(lock, [&] { return p.unfinished == 0; });
}

bool wait_for_tasks_for(std::chrono::milliseconds limit) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  return p.all_done.wait_for(lock, limit, [&] { return p.unfinished == 0; });
}

}  // namespace velk
