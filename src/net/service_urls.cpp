// The base URLs of the remote services: the defaults, the overrides read from the environment
// (held to the rules of a base URL), and the record tests and the offline fake put in place.
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "net.hpp"

namespace velk {
namespace {

struct UrlsSlot {
  std::mutex mutex;
  std::optional<ServiceUrls> urls;
};

UrlsSlot& urls_slot() {
  static UrlsSlot slot;
  return slot;
}

struct BaseVariable {
  const char* name;
  std::string_view fallback;
  std::string ServiceUrls::*member;
};

constexpr BaseVariable kBaseVariables[] = {
    {"VELK_SIGN_IN_BASE_URL", "https://auth.zezuv.com", &ServiceUrls::sign_in},
    {"VELK_OWNER_API_BASE_URL", "https://owner-api.zezuv.com", &ServiceUrls::owner_api},
    {"VELK_TASK_GATEWAY_BASE_URL", "https://tasks.zezuv.com", &ServiceUrls::task_gateway},
    {"VELK_COMPOSITOR_BASE_URL", "https://static-assets.zezuv.com", &ServiceUrls::compositor},
    {"VELK_WEB_SERVICE_BASE_URL", "https://velk.varno.com", &ServiceUrls::web_service},
};

// The value is not repeated in the message: a base URL with user info may hold a password.
Result<std::string> base_from_env(const BaseVariable& variable) {
  const char* value = std::getenv(variable.name);
  if (!value || !*value) return std::string(variable.fallback);
  auto base = canonical_base_url(value);
  if (!base) return fail(fmt::format("{} cannot be used: {}", variable.name, base.error()));
  return base;
}

}  // namespace

Result<ServiceUrls> service_urls_from_environment() {
  ServiceUrls urls;
  for (const BaseVariable& variable : kBaseVariables) {
    auto base = base_from_env(variable);
    if (!base) return std::unexpected(std::move(base).error());
    urls.*variable.member = std::move(*base);
  }
  return urls;
}

ServiceUrls service_urls() {
  UrlsSlot& slot = urls_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.urls) {
    ServiceUrls urls;
    for (const BaseVariable& variable : kBaseVariables) {
      urls.*variable.member = base_from_env(variable).value_or(std::string());
    }
    slot.urls = std::move(urls);
  }
  return *slot.urls;
}

ServiceUrls set_service_urls(ServiceUrls urls) {
  ServiceUrls previous = service_urls();
  UrlsSlot& slot = urls_slot();
  std::lock_guard lock(slot.mutex);
  slot.urls = std::move(urls);
  return previous;
}

}  // namespace velk
