// The network status registry: the last failure of each kind of request, by host, as the debug
// list shows it; and the errors of the request functions, made with the host they name and
// recorded there.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "net/internal.hpp"

namespace velk {

using net_detail::parse_url;

namespace {

struct StatusRegistry {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::string>> hosts;
};

StatusRegistry& registry() {
  static StatusRegistry r;
  return r;
}

}  // namespace

namespace net_detail {

NetError make_error(std::string_view label, std::string_view url, NetFailure kind,
                    std::string message) {
  return NetError{std::string(label), url_host(url), std::move(message), kind, 0, {}};
}

NetError recorded(NetError error) {
  record_host_error(error);
  return error;
}

}  // namespace net_detail

std::string to_string(const NetError& error) {
  return fmt::format("{} ({}/{})", error.message, error.host, error.label);
}

std::string url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "unknown-host";
  return parsed->host;
}

void record_host_error(const NetError& error) {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hosts[error.host][error.label] = error.message;
}

void record_host_ok(std::string_view label, std::string_view url) {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto host = r.hosts.find(url_host(url));
  if (host == r.hosts.end()) return;
  host->second.erase(std::string(label));
  if (host->second.empty()) r.hosts.erase(host);
}

void clear_network_status() {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hosts.clear();
}

Json network_status() {
  StatusRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  Json out = Json::object();
  for (const auto& [host, labels] : r.hosts) {
    Json entry = Json::object();
    for (const auto& [label, message] : labels) entry[label] = message;
    out[host] = std::move(entry);
  }
  return out;
}

}  // namespace velk
