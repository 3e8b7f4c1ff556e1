// The retries around one attempt: how many, the back-off between them and the caller's
// deadline, the sleeper and clock tests put in their place, and the error made of an answer
// outside 2xx. Apart from the transfer, which knows nothing of a second attempt.
#include <algorithm>
#include <mutex>
#include <thread>

#include "net/internal.hpp"
#include "util/text.hpp"

namespace velk {

using net_detail::Attempt;
using net_detail::kErrorBodyLimit;
using net_detail::make_error;
using net_detail::PreparedRequest;
using net_detail::recorded;
using net_detail::send_once;
using net_detail::Transfer;

namespace {

// The part of an error body that becomes the message the page shows and the status keeps.
constexpr std::size_t kErrorTextLimit = 400;

// --- back-off ---

std::mutex& sleeper_mutex() {
  static std::mutex m;
  return m;
}
RetrySleeper& sleeper_slot() {
  static RetrySleeper s;
  return s;
}
RetryClock& clock_slot() {
  static RetryClock c;
  return c;
}

void back_off(std::chrono::seconds wait) {
  RetrySleeper sleeper;
  {
    std::lock_guard lock(sleeper_mutex());
    sleeper = sleeper_slot();
  }
  if (sleeper) {
    sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

std::uint64_t saturating_pow(std::uint64_t base, std::uint32_t exponent) {
  std::uint64_t out = 1;
  for (std::uint32_t i = 0; i < exponent; ++i) {
    if (out > UINT64_MAX / base) return UINT64_MAX;
    out *= base;
  }
  return out;
}

std::chrono::seconds wait_of(std::uint64_t base, std::uint32_t attempt) {
  const std::uint64_t secs = saturating_pow(base, attempt);
  const auto max = static_cast<std::uint64_t>(kMaxBackoff.count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, max)));
}

}  // namespace

RetrySleeper set_retry_sleeper(RetrySleeper sleeper) {
  std::lock_guard lock(sleeper_mutex());
  return std::exchange(sleeper_slot(), std::move(sleeper));
}

RetryClock set_retry_clock(RetryClock clock) {
  std::lock_guard lock(sleeper_mutex());
  return std::exchange(clock_slot(), std::move(clock));
}

std::chrono::steady_clock::time_point retry_clock_now() {
  RetryClock clock;
  {
    std::lock_guard lock(sleeper_mutex());
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

namespace net_detail {

NetResult<std::unique_ptr<Transfer>> send_with_retry(const PreparedRequest& request,
                                                     std::string_view label, std::string_view url,
                                                     const RetryLimits& retry, Resend resend) {
  const std::uint32_t attempts = std::clamp<std::uint32_t>(retry.attempts, 1, kMaxAttempts);
  // A retry happens only when its wait ends before the caller's deadline.
  const auto may_wait = [&](std::chrono::seconds wait) {
    return !retry.deadline || retry_clock_now() + wait < *retry.deadline;
  };
  for (std::uint32_t attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= attempts;
    Attempt outcome = send_once(request, resend);
    if (outcome.transport_failure) {
      const bool may_resend = resend == Resend::Allowed || !outcome.may_have_arrived;
      const auto wait = wait_of(2, attempt);
      if (last || !may_resend || !may_wait(wait))
        return std::unexpected(
            recorded(make_error(label, url, NetFailure::NoAnswer, "not reachable")));
      back_off(wait);
      continue;
    }
    Transfer& t = *outcome.answer;
    if (t.status >= 200 && t.status <= 299) return std::move(outcome.answer);
    const auto encoding = t.header("content-encoding");
    const std::string bytes = t.read_error_body(kErrorBodyLimit);
    const auto wait = wait_of(5, attempt);
    if (t.status >= 500 && t.status <= 599 && !last && resend == Resend::Allowed &&
        may_wait(wait)) {
      outcome.answer.reset();
      back_off(wait);
      continue;
    }
    std::string message = status_code_text(t.status);
    const std::string text = decode_body(encoding, bytes);
    std::string excerpt = text.empty() ? std::string() : printable_excerpt(text, kErrorTextLimit);
    if (!text.empty()) message += ":" + excerpt;
    NetError error = make_error(label, url, NetFailure::Status, std::move(message));
    error.status = t.status;
    error.body = std::move(excerpt);
    return std::unexpected(recorded(std::move(error)));
  }
}

}  // namespace net_detail
}  // namespace velk
