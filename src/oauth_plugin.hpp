#pragma once
// The in-app login window: opens the sign-in page, catches the redirect that carries the
// authorization code, exchanges it and tells the page through the event "auth://done".
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib.hpp"
#include "locale.hpp"

namespace velk {

inline constexpr std::string_view kLoginWindowLabel = "auth-oauth";
inline constexpr std::string_view kLoginWindowTitle = "Zezuv Login";
inline constexpr std::string_view kAuthDoneEvent = "auth://done";
// The error text of "auth://done" when the user closed the login window before a code came.
inline constexpr std::string_view kLoginWindowClosed = "login window closed";

// One sign-in attempt of a login window.
struct LoginAttempt {
  std::string verifier;
  std::string state;        // random per attempt, compared at the redirect
  bool code_taken = false;  // a code of this attempt has been captured
  bool window_open = true;  // its window is being made or is open
};

// Login-window label -> its attempt.
struct AuthState {
  std::mutex mutex;
  std::map<std::string, LoginAttempt> attempts;
};

// The verifier of the login window's attempt; the caller holds the state's lock.
[[nodiscard]] std::optional<std::string> pending_verifier(const AuthState& state);

// The texts of the page the login window shows when the sign-in service cannot be reached.
inline constexpr std::string_view kLoginUnreachableKey =
    "Cannot reach the service. Check the connection and try again.";
inline constexpr std::string_view kLoginRetryKey = "Try again";

// The embedded page they are filled into.
inline constexpr std::string_view kLoginUnreachablePage = "/login-unreachable.html";

// That page in the interface language (`texts` of `language`, a missing text showing its key),
// with a link that loads the sign-in page `retry_url` again.
[[nodiscard]] Result<std::string> login_unreachable_page(const TranslationMap& texts,
                                                         std::string_view language,
                                                         std::string_view retry_url);

// Command: opens the login window and answers null; the outcome arrives later as
// "auth://done". While the window is open a new start brings it to the front instead, and the
// open window keeps its attempt.
[[nodiscard]] Result<void> auth_start_in_app(AppHandle& app);

// The login window's navigation hook: true lets the navigation go on. A redirect to the
// redirect URI is always blocked; each one with a code and the attempt's state starts an
// exchange.
[[nodiscard]] bool auth_navigation_handler(AppHandle& app, std::string_view label,
                                           std::string_view url);

// Runs when a login window is gone; the next start replaces its attempt. A window closed before
// it delivered a code ends its sign-in with the error kLoginWindowClosed, so the page stops
// waiting for it.
void auth_window_closed(AppHandle& app, std::string_view label, std::string_view attempt_state);

// The completion task: exchanges the code, emits "auth://done" and closes the window.
void finish_in_app_login(AppHandle app, std::string code, std::string verifier);

}  // namespace velk
