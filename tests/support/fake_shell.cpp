/*
 * Stands in for the desktop shell with a list of window descriptions and logs of what was asked of
 * it. One mutex guards these, and the readers return copies taken under it, so a test can inspect
 * them while other threads use the shell. Cookie, opener and launcher calls are logged before a
 * scripted failure is returned, so failed attempts show up in the logs too.
 */
#include "support/fake_shell.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::test {

// Labels are unique among open windows. A label already open is either refused, which logs
// nothing, or presented: the first description stays, the new one with its on_closed is dropped,
// and windows_created does not change.
Result<platform::WindowOpened> FakeShell::create_window(platform::WindowSpec window_spec) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.label != window_spec.label) continue;
    if (window_spec.when_open == platform::WhenOpen::Refuse) {
      return fail(fmt::format("a window with label {} already exists", window_spec.label));
    }
    calls_.push_back("present " + window_spec.label);
    return platform::WindowOpened::Presented;
  }
  // The label has to be read before the description is moved into the list below.
  calls_.push_back("create " + window_spec.label);
  ++windows_created;
  windows_.push_back(std::move(window_spec));
  return platform::WindowOpened::Created;
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return std::any_of(windows_.begin(), windows_.end(),
                     [&](const auto& w) { return w.label == label; });
}

Result<void> FakeShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The label is not looked up, so focusing a window that was never created is logged and succeeds
  // as well.
  calls_.push_back(fmt::format("focus {}", label));
  return {};
}

Result<void> FakeShell::close_window(std::string_view label) {
  {
    // This block releases the lock before user_closes takes it again; std::mutex is not recursive,
    // so holding it across that call would deadlock. An unknown label is still logged and reported
    // as closed.
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("close {}", label));
  }
  user_closes(label);
  return {};
}

void FakeShell::user_closes(std::string_view label) {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& w) { return w.label == label; });
    if (it == windows_.end()) return;
    // The callback is copied out because erasing the entry destroys it. It runs after the lock is
    // released, so it may call back into the shell, where has_window already answers false for
    // this label.
    closed = it->on_closed;
    windows_.erase(it);
  }
  if (closed) closed();
}

Result<void> FakeShell::emit(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

Result<std::vector<platform::Cookie>> FakeShell::list_cookies() {
  std::lock_guard lock(mutex_);
  calls_.push_back("list");
  if (list_error) return fail(*list_error);
  return cookies;
}

// Neither this nor set_cookie changes the scripted cookies: list_cookies keeps returning what the
// test put there.
Result<void> FakeShell::delete_cookie(const platform::Cookie& cookie) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("delete {}@{}{}", cookie.name, cookie.domain, cookie.path));
  if (delete_fails) return fail("cannot delete");
  return {};
}

Result<void> FakeShell::set_cookie(const platform::Cookie& cookie) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("set {}@{}{}", cookie.name, cookie.domain, cookie.path));
  set_cookies.push_back(cookie);
  return {};
}

std::optional<platform::WindowSpec> FakeShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

std::vector<FakeShell::Event> FakeShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// --- desktop services ---

Result<void> FakeShell::open_with_default(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
  if (open_error) return fail(*open_error);
  return {};
}

void FakeShell::exit_later(std::chrono::milliseconds delay, int code) {
  std::lock_guard lock(mutex_);
  // Nothing exits here. The time comes from the same steady clock as in start_detached, so a test
  // can compare when a launch and an exit were asked for.
  exit_requests_.push_back({delay, code, std::chrono::steady_clock::now()});
}

Result<void> FakeShell::start_detached(const std::string& program) {
  std::lock_guard lock(mutex_);
  launches_.push_back({program, std::chrono::steady_clock::now()});
  if (launch_error) return fail(*launch_error);
  return {};
}

std::vector<std::string> FakeShell::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<FakeShell::Launch> FakeShell::launches() {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::vector<FakeShell::ExitRequest> FakeShell::exit_requests() {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

}  // namespace velk::test
