// The network status registry: the last failure of each kind of request by host, cleared by a
// success of the same kind.
#include <gtest/gtest.h>

#include "net.hpp"

namespace velk {
namespace {

TEST(NetworkStatus, RecordsLastFailurePerHostAndLabel) {
  // The registry outlives a single test, so entries left by earlier requests in the process would
  // break the comparison with an empty object.
  clear_network_status();
  EXPECT_EQ(network_status(), Json::object());
  record_host_error({"auth_exchange", "a.example", "400", NetFailure::Refused, 0, {}});
  record_host_error({"auth_refresh", "a.example", "5xx", NetFailure::Refused, 0, {}});
  record_host_error({"auth_refresh", "a.example", "not reachable", NetFailure::Refused, 0, {}});
  record_host_error({"x", "B.example", "1", NetFailure::Refused, 0, {}});
  EXPECT_EQ(
      compact_json(network_status()),
      R"({"B.example":{"x":"1"},"a.example":{"auth_exchange":"400","auth_refresh":"not reachable"}})");
  // The host is taken from the URL in lower case and without its port, so this success finds
  // a.example and removes auth_refresh alone.
  record_host_ok("auth_refresh", "https://A.EXAMPLE:444/token");
  EXPECT_EQ(network_status()["a.example"], (Json{{"auth_exchange", "400"}}));
  // Removing a host's last label must remove the host too, and a success for a host without
  // entries must not create one.
  record_host_ok("auth_exchange", "https://a.example/");
  record_host_ok("auth_exchange", "https://nobody.example/");
  EXPECT_FALSE(network_status().contains("a.example"));
  EXPECT_FALSE(network_status().contains("nobody.example"));
  // A URL without a host is filed under unknown-host, so a success at a different unusable URL
  // clears it.
  record_host_error({"telemetry", url_host("nonsense"), "not reachable", NetFailure::Refused, 0, {}});
  record_host_ok("telemetry", "other nonsense");
  EXPECT_FALSE(network_status().contains("unknown-host"));
  clear_network_status();
}

}  // namespace
}  // namespace velk
