// URLs as the URL standard reads them: hosts in their canonical form, serialised URLs, and the
// base URLs of the services held to what a base may be.
#include <gtest/gtest.h>

#include "net.hpp"

namespace velk {
namespace {

TEST(UrlHost, SerialisesHostsLikeTheUrlParser) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Auth.Zezuv.COM:8443/x?y", "auth.zezuv.com"},
      {"http://127.0.0.1:9/", "127.0.0.1"},
      {"http://[::1]:8080/a", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::FFFF:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://B\xc3\xbc" "cher.Example/", "xn--bcher-kva.example"},
      {"https://B\xc3\x9c" "CHER.example/", "xn--bcher-kva.example"},
      {"https://a%41.com/", "aa.com"},
      {"not a url", "unknown-host"},
      {"", "unknown-host"},
      {"file:///tmp/x", "unknown-host"},
      // Blanks and controls around a URL and tabs or line breaks inside it are not part of it.
      {" \thttps://A.example/x \n", "a.example"},
      {"https://a.exa\tmple/\r\n", "a.example"},
      // A backslash before the query is a slash, so what follows it is the path.
      {"https://example.com\\@evil.com/", "example.com"},
      {"https:\\\\example.com\\x", "example.com"},
      {"https://example.com/x?q=\\@evil.com", "example.com"},
      // Any run of slashes, none included, introduces the host of a web scheme.
      {"http:example.com", "example.com"},
      {"https:/example.com/x", "example.com"},
      {"https:///example.com", "example.com"},
      // A host ending in a number is an IPv4 address in one of its number forms, or nothing.
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://0x7F000001/", "127.0.0.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://4294967296/", "unknown-host"},
      {"http://1.2.3.09/", "unknown-host"},
      {"http://256.0.0.1/", "unknown-host"},
      {"http://1.2.3.4.5/", "unknown-host"},
      {"http://foo.1/", "unknown-host"},
      {"http://foo.0x/", "unknown-host"},
      {"http://1.foo/", "1.foo"},
      // The standard has no IPv6 zone ids.
      {"http://[fe80::1%25eth0]/", "unknown-host"},
      // A blank after the host is percent-encoded; a blank inside the host leaves no host.
      {"https://Dl.example/velk update.zip", "dl.example"},
      {"https://dl.example?q=a b#c d", "dl.example"},
      {"https://user name@dl.example/", "dl.example"},
      {"https://d l.example/x", "unknown-host"},
  };
  for (auto [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
  EXPECT_EQ(serialize_url("https://dl.example/a b/c?d e#f g"),
            "https://dl.example/a%20b/c?d%20e#f%20g");
}

TEST(ServiceUrls, OverridesAreWrittenAsTheWebViewWritesThem) {
  // The redirect URI is built on the sign-in base and compared with the web view's URLs.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Auth.Example.COM", "https://auth.example.com"},
      {"HTTPS://auth.example.com:443/", "https://auth.example.com"},
      {"https://auth.example.com:8443/base//", "https://auth.example.com:8443/base"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://auth.example.com", std::nullopt},
      {"https://user@auth.example.com", std::nullopt},
      {"https://auth.example.com/?q=1", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(canonical_base_url(url), base) << url;
}

TEST(ServiceUrls, OverridesMustBeSecureOrLoopback) {
  EXPECT_TRUE(is_secure_or_loopback_url("https://auth.example.com"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://127.0.0.1:8787"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://localhost:8787"));
  EXPECT_TRUE(is_secure_or_loopback_url("http://[::1]:1"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://auth.example.com"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://127.0.0.1.example.com"));
  EXPECT_FALSE(is_secure_or_loopback_url("http://localhost.example.com"));
}

}  // namespace
}  // namespace velk
