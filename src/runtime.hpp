#pragma once
// The asynchronous runtime of the command tasks: a worker pool that grows while every worker is
// busy, so tasks that wait (retry back-off, a dialog, a slow server) never starve the others.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace velk {

// Runs `task` on a worker thread and returns at once.
void spawn_task(std::function<void()> task);

// Tasks given to one lane run on the worker pool one after another, in the order they were
// given, so their answers keep the order of the calls.
struct TaskLane {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool draining = false;
};
// Queues `task` on `lane` (which must outlive it) and returns at once.
void spawn_in_lane(TaskLane& lane, std::function<void()> task);

// Blocks until every task started so far has finished (tests and orderly shutdown).
void wait_for_tasks();
// Like wait_for_tasks, for at most `limit`; false when tasks were still running then.
bool wait_for_tasks_for(std::chrono::milliseconds limit);

}  // namespace velk
