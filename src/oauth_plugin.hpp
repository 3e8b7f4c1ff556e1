#pragma once
// The in-app login window and its state.
#include <map>
#include <mutex>
#include <string>

namespace velk {

// Login-window label -> PKCE verifier of the attempt in that window.
struct AuthState {
  std::mutex mutex;
  std::map<std::string, std::string> verifiers;
};

}  // namespace velk
