// URLs as the URL standard reads them: hosts in their canonical form, serialised URLs, and the
// base URLs of the services held to what a base may be.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net.hpp"
#include "support/test_env.hpp"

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

TEST(ServiceUrls, OverridesAreWrittenAsTheWebViewWritesThemOrSayWhyNot) {
  // The redirect URI is built on the sign-in base and compared with the web view's URLs.
  const std::string clear = "plain http is accepted only for this machine (localhost, 127.0.0.0/8 "
                            "or [::1])";
  const std::string extras = "a base URL holds no user info, query or fragment";
  const std::string no_url = "it is not an absolute URL with a host";
  const std::pair<const char*, Result<std::string>> cases[] = {
      {"https://Auth.Example.COM", "https://auth.example.com"},
      {"HTTPS://auth.example.com:443/", "https://auth.example.com"},
      {"https://auth.example.com:8443/base//", "https://auth.example.com:8443/base"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://auth.example.com", fail(clear)},
      {"http://192.0.2.10:18911", fail(clear)},
      {"https://user@auth.example.com", fail(extras)},
      {"https://auth.example.com/?q=1", fail(extras)},
      {"https://auth.example.com#top", fail(extras)},
      {"ftp://auth.example.com", fail("its scheme is \"ftp\", not https")},
      {"htps//auth.example.com", fail(no_url)},
      {"not a url", fail(no_url)},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(canonical_base_url(url), base) << url;
}

// A variable whose value cannot be used is named, with why, rather than passed over for the
// real service.
TEST(ServiceUrls, TheEnvironmentGivesEveryBaseOrNamesTheVariableThatCannotBeUsed) {
  const char* const names[] = {"VELK_SIGN_IN_BASE_URL", "VELK_OWNER_API_BASE_URL",
                               "VELK_TASK_GATEWAY_BASE_URL", "VELK_COMPOSITOR_BASE_URL",
                               "VELK_WEB_SERVICE_BASE_URL"};
  std::vector<std::unique_ptr<test::EnvGuard>> unset;
  for (const char* name : names) unset.push_back(std::make_unique<test::EnvGuard>(name, ""));
  {
    const auto urls = service_urls_from_environment();
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(urls->sign_in, "https://auth.zezuv.com");
    EXPECT_EQ(urls->web_service, "https://velk.varno.com");
  }
  {
    const test::EnvGuard loopback("VELK_TASK_GATEWAY_BASE_URL", "http://localhost:9/tasks/");
    const auto urls = service_urls_from_environment();
    ASSERT_TRUE(urls) << urls.error();
    EXPECT_EQ(urls->task_gateway, "http://localhost:9/tasks");
    EXPECT_EQ(urls->owner_api, "https://owner-api.zezuv.com");
  }
  const std::pair<const char*, const char*> refused[] = {
      {"VELK_WEB_SERVICE_BASE_URL", "http://192.0.2.10:18911"},
      {"VELK_SIGN_IN_BASE_URL", "https//auth.example.com"},
      {"VELK_OWNER_API_BASE_URL", "https://user:secret@owner.example.com"},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    const test::EnvGuard bad(name, value);
    const auto urls = service_urls_from_environment();
    ASSERT_FALSE(urls);
    EXPECT_TRUE(urls.error().starts_with(std::string(name) + " cannot be used: ")) << urls.error();
    // The value may hold a password: it is not repeated.
    EXPECT_EQ(urls.error().find("secret"), std::string::npos);
  }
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
