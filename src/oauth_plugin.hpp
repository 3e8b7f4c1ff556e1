#pragma once
// The in-app login window: opens the sign-in page, catches the redirect that carries the
// authorization code, exchanges it and tells the page through the event "auth://done".
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib.hpp"

namespace velk {

inline constexpr std::string_view kLoginWindowLabel = "auth-oauth";
inline constexpr std::string_view kLoginWindowTitle = "Zezuv Login";
inline constexpr std::string_view kAuthDoneEvent = "auth://done";
inline constexpr std::string_view kLoginCancelled = "login cancelled";

// One sign-in attempt of a login window.
struct LoginAttempt {
  std::string verifier;
  std::string state;        // random per attempt, compared at the redirect
  bool code_taken = false;  // the verifier serves one exchange only
};

// Login-window label -> its attempt.
struct AuthState {
  std::mutex mutex;
  std::map<std::string, LoginAttempt> attempts;
};

// Command: opens the login window (or brings an open one to the front) and answers null; the
// outcome arrives later as "auth://done".
[[nodiscard]] Result<void> auth_start_in_app(AppHandle& app);

// The login window's navigation hook: true lets the navigation go on. A redirect to the
// redirect URI is always blocked; one with a code and the attempt's state starts the exchange.
[[nodiscard]] bool auth_navigation_handler(AppHandle& app, std::string_view label,
                                           std::string_view url);

// Runs when the login window is gone: a window closed before a code arrived reports the
// cancellation, so the page never waits forever.
void auth_window_closed(AppHandle& app, std::string_view label);

// The completion task: exchanges the code, emits "auth://done" and closes the window.
void finish_in_app_login(AppHandle app, std::string code, std::string verifier);

}  // namespace velk
