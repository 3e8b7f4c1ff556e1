#include "oauth_plugin.hpp"

#include <cstdio>
#include <cstdlib>

#include "commands/auth.hpp"
#include "net.hpp"
#include "runtime.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velk {
namespace {

AuthState& auth_state(AppHandle& app) {
  std::shared_ptr<AuthState> state = app.states ? app.states->get<AuthState>() : nullptr;
  if (!state) {
    std::fprintf(stderr, "state not managed for field `state` on command `auth_start_in_app`\n");
    std::abort();
  }
  return *state;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The URL as a browser would load it: the blanks of the scope become %20.
std::string loadable_url(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> pending_verifier(const AuthState& state) {
  auto it = state.attempts.find(std::string(kLoginWindowLabel));
  if (it == state.attempts.end()) return std::nullopt;
  return it->second.verifier;
}

Result<void> auth_start_in_app(AppHandle& app) {
  AuthState& state = auth_state(app);
  if (!app.shell) return fail("no window can be opened");
  const std::string label(kLoginWindowLabel);
  const PkcePair pair = generate_pkce_pair();
  LoginAttempt attempt{pair.code_verifier, base64url_encode(secure_random_bytes(16)), false, true};
  const std::string attempt_state = attempt.state;
  const std::string url = loadable_url(build_authorize_url(pair.code_challenge, attempt.state));
  // The attempt is stored before the window exists, replacing the last one. An open window
  // keeps its own attempt, though: its sign-in page carries that attempt's challenge and state,
  // so a new verifier would only make its code fail. No lock is held while the main thread
  // creates the window.
  {
    std::lock_guard lock(state.mutex);
    auto it = state.attempts.find(label);
    if (it == state.attempts.end() || !it->second.window_open) {
      state.attempts.insert_or_assign(label, attempt);
    }
  }
  platform::WindowSpec window_spec{
      .label = label,
      .title = std::string(kLoginWindowTitle),
      .url = url,
      .width = 900,
      .height = 900,
      .min_width = 0,
      .bridge = false,
      .on_navigate =
          [app, label](const std::string& target) mutable {
            return auth_navigation_handler(app, label, target);
          },
      .on_closed = [app, label, attempt_state]() mutable {
        auth_window_closed(app, label, attempt_state);
      },
  };
  // The shell refuses a second window of the same label; its text is the answer.
  auto made = app.shell->create_window(std::move(window_spec));
  std::lock_guard lock(state.mutex);
  auto it = state.attempts.find(label);
  const bool ours = it != state.attempts.end() && it->second.state == attempt_state;
  if (!made) {
    // The verifier stays stored; only its window never came.
    if (ours) it->second.window_open = false;
    return made;
  }
  // The earlier window was closing while this one was made: the new window's attempt counts.
  if (!ours) state.attempts.insert_or_assign(label, std::move(attempt));
  return {};
}

void auth_window_closed(AppHandle& app, std::string_view label, std::string_view attempt_state) {
  AuthState& state = auth_state(app);
  bool abandoned = false;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.attempts.find(std::string(label));
    // The verifier stays until the next start replaces it; a newer window's attempt is untouched.
    if (it != state.attempts.end() && it->second.state == attempt_state) {
      it->second.window_open = false;
      // A captured code ends the sign-in through its exchange instead.
      abandoned = !it->second.code_taken;
    }
  }
  if (abandoned && app.shell) {
    (void)app.shell->emit(kMainWindowLabel, kAuthDoneEvent, Json(std::string(kLoginWindowClosed)));
  }
}

bool auth_navigation_handler(AppHandle& app, std::string_view label, std::string_view url) {
  if (label != kLoginWindowLabel) return true;
  // The target as the URL parser writes it; a text it cannot read is no redirect of ours.
  const auto target = serialize_url(url);
  if (!target) return true;
  if (!target->starts_with(oauth_redirect_uri())) return true;
  // From here on the redirect never loads.
  const auto code = query_value(*target, "code");
  if (!code) return false;
  const std::string returned_state = query_value(*target, "state").value_or("");
  std::string verifier;
  {
    AuthState& state = auth_state(app);
    std::lock_guard lock(state.mutex);
    auto it = state.attempts.find(std::string(label));
    if (it == state.attempts.end()) return false;
    // A redirect that does not carry this attempt's state did not come from this sign-in.
    if (!same_text(returned_state, it->second.state)) return false;
    it->second.code_taken = true;
    verifier = it->second.verifier;
  }
  spawn_task([app, code = *code, verifier = std::move(verifier)]() mutable {
    finish_in_app_login(app, std::move(code), std::move(verifier));
  });
  return false;
}

void finish_in_app_login(AppHandle app, std::string code, std::string verifier) {
  // The page reloads the tokens from the file: a failed save is a failed sign-in.
  auto outcome = auth_exchange_code(std::move(code), std::move(verifier), true);
  const Json payload = outcome ? std::move(*outcome) : Json(outcome.error());
  if (!app.shell) return;
  (void)app.shell->emit(kMainWindowLabel, kAuthDoneEvent, payload);
  // The window that delivered the code may be gone already and a new sign-in open under the same
  // label: that one has a fresh attempt, and this exchange must not close it.
  bool own_window = true;
  if (auto state = app.states ? app.states->get<AuthState>() : nullptr) {
    std::lock_guard lock(state->mutex);
    auto it = state->attempts.find(std::string(kLoginWindowLabel));
    own_window = it != state->attempts.end() && it->second.code_taken;
  }
  if (own_window && app.shell->has_window(kLoginWindowLabel)) {
    (void)app.shell->close_window(kLoginWindowLabel);
  }
}

}  // namespace velk
