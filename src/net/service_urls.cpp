// The base URLs of the remote services: the defaults, the overrides read from the environment
// (held to the rules of a base URL), and the record tests and the offline fake put in place.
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

std::string base_from_env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return canonical_base_url(value).value_or(std::move(fallback));
}

}  // namespace

ServiceUrls service_urls() {
  UrlsSlot& slot = urls_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.urls) {
    slot.urls = ServiceUrls{
        .sign_in = base_from_env("VELK_SIGN_IN_BASE_URL", "https://auth.zezuv.com"),
        .owner_api = base_from_env("VELK_OWNER_API_BASE_URL", "https://owner-api.zezuv.com"),
        .task_gateway = base_from_env("VELK_TASK_GATEWAY_BASE_URL", "https://tasks.zezuv.com"),
        .compositor = base_from_env("VELK_COMPOSITOR_BASE_URL", "https://static-assets.zezuv.com"),
        .web_service = base_from_env("VELK_WEB_SERVICE_BASE_URL", "https://velk.varno.com"),
    };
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
