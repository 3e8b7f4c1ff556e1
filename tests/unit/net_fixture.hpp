#pragma once
// What the tests of the request functions share: the fixture that gives each test loopback fake
// services, a back-off that records its waits instead of sleeping and a clean network status,
// and the makers of answers several of them use.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"
#include "support/fake_services.hpp"
#include "support/retry_time.hpp"
#include "support/zip_builder.hpp"

namespace velk::test {

using Waits = std::vector<std::int64_t>;

inline std::string gzip(std::string_view text) {
  return test::deflate_bytes(text, test::Wrapping::Gzip);
}

inline FakeAnswer with_header(FakeAnswer answer, std::string name, std::string value) {
  answer.headers.emplace_back(std::move(name), std::move(value));
  return answer;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_network_status(); }
  void TearDown() override { clear_network_status(); }
  std::string url(std::string_view path) const { return fake.base_url() + std::string(path); }

  FakeServices fake;
  test::FakeRetryTime retry_time;
  Waits& waits = retry_time.waits;
};

}  // namespace velk::test
