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

Result<void> auth_start_in_app(AppHandle& app) {
  AuthState& state = auth_state(app);
  if (!app.shell) return fail("no window can be opened");
  const std::string label(kLoginWindowLabel);
  const PkcePair pair = generate_pkce_pair();
  LoginAttempt attempt{pair.code_verifier, base64url_encode(secure_random_bytes(16)), false};
  const std::string attempt_state = attempt.state;
  const std::string url = loadable_url(build_authorize_url(pair.code_challenge, attempt.state));
  // An attempt exists from the start of a window's creation until that window is gone, so the
  // check and the claim happen in one step under the state's lock. No lock is held while the
  // main thread creates or focuses the window.
  bool already_open = false;
  {
    std::lock_guard lock(state.mutex);
    already_open = !state.attempts.try_emplace(label, std::move(attempt)).second;
  }
  if (already_open) {
    // The open window keeps its attempt; it only comes to the front.
    return app.shell->focus_window(kLoginWindowLabel);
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
      .on_closed = [app, label]() mutable { auth_window_closed(app, label); },
  };
  auto made = app.shell->create_window(std::move(window_spec));
  if (!made) {
    std::lock_guard lock(state.mutex);
    auto it = state.attempts.find(label);
    if (it != state.attempts.end() && it->second.state == attempt_state) state.attempts.erase(it);
    return made;
  }
  return {};
}

bool auth_navigation_handler(AppHandle& app, std::string_view label, std::string_view url) {
  if (label != kLoginWindowLabel) return true;
  if (!url.starts_with(oauth_redirect_uri())) return true;
  // From here on the redirect never loads.
  const auto code = query_value(url, "code");
  if (!code) return false;
  const std::string returned_state = query_value(url, "state").value_or("");
  std::string verifier;
  {
    AuthState& state = auth_state(app);
    std::lock_guard lock(state.mutex);
    auto it = state.attempts.find(std::string(label));
    if (it == state.attempts.end() || it->second.code_taken) return false;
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

void auth_window_closed(AppHandle& app, std::string_view label) {
  bool cancelled = false;
  {
    AuthState& state = auth_state(app);
    std::lock_guard lock(state.mutex);
    auto it = state.attempts.find(std::string(label));
    if (it != state.attempts.end()) {
      cancelled = !it->second.code_taken;
      state.attempts.erase(it);
    }
  }
  if (cancelled && app.shell) {
    (void)app.shell->emit(kMainWindowLabel, kAuthDoneEvent, Json(std::string(kLoginCancelled)));
  }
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
