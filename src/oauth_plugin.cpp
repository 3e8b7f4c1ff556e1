#include "oauth_plugin.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "commands/auth.hpp"
#include "config.hpp"
#include "context/assets.hpp"
#include "net.hpp"
#include "runtime.hpp"
#include "settings_store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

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

// The page with each field "{{name}}" replaced by its value as HTML text, in one pass, so a
// value is never read as a field itself. A field without a value is a fault of the page.
Result<std::string> filled_page(
    std::string_view page, std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  out.reserve(page.size());
  for (std::size_t at = 0;;) {
    const std::size_t open = page.find("{{", at);
    out += page.substr(at, open == std::string_view::npos ? open : open - at);
    if (open == std::string_view::npos) return out;
    const std::size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("a page field is not closed");
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const auto& f) { return f.first == name; });
    if (field == fields.end()) return fail(fmt::format("the page field {} has no value", name));
    out += html_escaped(field->second);
    at = close + 2;
  }
}

// The page for a sign-in service that cannot be reached, in the interface language of now.
std::string unreachable_page_now(std::string_view retry_url) {
  const AppPaths paths = app_paths();
  SettingsStore store = load_settings(paths.settings_path);
  const std::string language = ui_language(paths, store);
  // Without its page the window shows the web view's own error page instead.
  return login_unreachable_page(load_translations(paths, language), language, retry_url)
      .value_or(std::string());
}

}  // namespace

Result<std::string> login_unreachable_page(const TranslationMap& texts, std::string_view language,
                                           std::string_view retry_url) {
  const EmbeddedAsset* asset = find_asset(kLoginUnreachablePage);
  if (!asset) return fail(fmt::format("embedded asset {} is missing", kLoginUnreachablePage));
  auto page = decompress_asset(*asset);
  if (!page) return fail(page.error());
  const std::string message = translated(texts, kLoginUnreachableKey);
  const std::string retry = translated(texts, kLoginRetryKey);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"lang", language},
      {"message", message},
      {"retry_url", retry_url},
      {"retry", retry},
  };
  return filled_page(*page, fields);
}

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
  std::string unreachable_page = unreachable_page_now(url);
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
      // A second start while the window is open (its page may say that the service could not be
      // reached) shows that window again instead of failing.
      .when_open = platform::WhenOpen::Present,
      .load_failed_html = std::move(unreachable_page),
  };
  auto made = app.shell->create_window(std::move(window_spec));
  // The open window goes on with its own attempt.
  if (made && *made == platform::WindowOpened::Presented) return {};
  std::lock_guard lock(state.mutex);
  auto it = state.attempts.find(label);
  const bool ours = it != state.attempts.end() && it->second.state == attempt_state;
  if (!made) {
    // The verifier stays stored; only its window never came.
    if (ours) it->second.window_open = false;
    return fail(made.error());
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
