#pragma once
// Everything a sign-in test sets up: the fake services as every endpoint, an emptied data
// folder, a private key folder, no token overrides, an empty token cache and a back-off that
// only records its waits.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/auth.hpp"
#include "commands/token_protection.hpp"
#include "net.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

namespace velk::test {

class SignInEnv {
 public:
  SignInEnv()
      : paths(fresh_app_paths()),
        config_home_("XDG_CONFIG_HOME", config_.path().string()),
        tokens_path_("ZEZUV_TOKENS_PATH", std::nullopt),
        token_url_("ZEZUV_AUTH_TOKEN_URL", std::nullopt),
        fingerprint_key_("USER_FINGERPRINT_KEY", std::nullopt) {
    previous_urls_ = set_service_urls(fake.urls());
    previous_sleeper_ =
        set_retry_sleeper([this](std::chrono::seconds s) { waits.push_back(s.count()); });
    set_token_key_store(TokenKeyStore::FileOnly);
    set_cached_tokens(std::nullopt);
    clear_network_status();
    take_fingerprint_key_from_environment();
  }
  ~SignInEnv() {
    set_cached_tokens(std::nullopt);
    set_token_key_store(TokenKeyStore::FileOnly);
    set_retry_sleeper(previous_sleeper_);
    set_service_urls(previous_urls_);
    clear_network_status();
  }

  FakeServices fake;
  const AppPaths& paths;
  std::vector<std::int64_t> waits;
  const std::filesystem::path& config_home() const { return config_.path(); }

 private:
  TempDir config_;
  EnvGuard config_home_;
  EnvGuard tokens_path_;
  EnvGuard token_url_;
  EnvGuard fingerprint_key_;
  ServiceUrls previous_urls_;
  RetrySleeper previous_sleeper_;
};

// The fingerprint key as the program takes it at start-up; the one before comes back
// afterwards (guards nest).
class FingerprintKeyGuard {
 public:
  explicit FingerprintKeyGuard(std::string key) : previous_(current()) {
    current() = std::move(key);
    apply(current());
  }
  ~FingerprintKeyGuard() {
    current() = previous_;
    apply(current());
  }
  FingerprintKeyGuard(const FingerprintKeyGuard&) = delete;
  FingerprintKeyGuard& operator=(const FingerprintKeyGuard&) = delete;

 private:
  static std::optional<std::string>& current() {
    static std::optional<std::string> key;
    return key;
  }
  static void apply(const std::optional<std::string>& key) {
    if (key) ::setenv("USER_FINGERPRINT_KEY", key->c_str(), 1);
    take_fingerprint_key_from_environment();
  }
  std::optional<std::string> previous_;
};

}  // namespace velk::test
