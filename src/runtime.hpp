#pragma once
// The asynchronous runtime of the command tasks: a worker pool that grows while every worker is
// busy, so tasks that wait (retry back-off, a dialog, a slow server) never starve the others.
#include <functional>

namespace velk {

// Runs `task` on a worker thread and returns at once.
void spawn_task(std::function<void()> task);

// Blocks until every task started so far has finished (tests and orderly shutdown).
void wait_for_tasks();

}  // namespace velk
