/*
 * Tests the stored banner list, its refresh from a web service, click reports, and the command
 * that opens links. The banner tests run on a real file in the private folder: they write JSON
 * text there, call the banner functions or the commands above them, then read the file back and
 * look at what the fake web service received. URLs, retry sleeper, network status and data paths
 * are process-wide state, so the fixture swaps them in before a test and puts back the URLs and
 * the sleeper afterwards. Sorting is tested without the fixture, and link opening uses a fake
 * shell that records what it was asked to open.
 */
#include "commands/banner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_services.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;

// Entries without an "id", such as 5 or "x", come back whole, so a row can still show where they
// ended up.
Json ids_of(const std::vector<Json>& banners) {
  Json out = Json::array();
  for (const Json& b : banners) {
    out.push_back(b.is_object() && b.contains("id") ? b["id"] : b);
  }
  return out;
}

TEST(BannerOrder, NewestFirstThenHigherIdThenFileOrder) {
  struct Case {
    std::string name;
    std::string list;
    std::string ids;
  };
  // In the first row 12:00+02:00 is 10:00Z, so both dates tie and the higher id 2 leads. In the
  // row about 1970, ids 1 and 4 count as second 0 and id 2 as second -1, while a space instead of
  // "T" still parses: 3 leads, then 4 before 1 by id, then 2. In the mixed id row only the integer
  // 1 beats 0; 18446744073709551615 is above the signed 64-bit range and counts as 0 too. The
  // years 2500 and 9999 lie beyond what signed 64-bit nanoseconds since 1970 can hold.
  const std::vector<Case> cases = {
      {"same instant written with different offsets",
       R"([{"id":1,"created_at":"2026-01-01T12:00:00+02:00"},{"id":2,"created_at":"2026-01-01T10:00:00Z"}])",
       "[2,1]"},
      {"fractions of one second tie",
       R"([{"id":5,"created_at":"2026-01-01T10:00:00.9Z"},{"id":6,"created_at":"2026-01-01T10:00:00.1Z"}])",
       "[6,5]"},
      {"newer first",
       R"([{"id":9,"created_at":"2025-01-01T00:00:00Z"},{"id":1,"created_at":"2026-01-01t00:00:00z"}])",
       "[1,9]"},
      {"no offset or a bare date count as 1970",
       R"([{"id":1,"created_at":"2026-01-01T10:00:00"},{"id":2,"created_at":"1969-12-31T23:59:59Z"},)"
       R"({"id":3,"created_at":"2000-01-01 00:00:00Z"},{"id":4,"created_at":"2026-01-01"}])",
       "[3,4,1,2]"},
      {"a fraction before 1970 is dropped downwards",
       R"([{"id":1,"created_at":"1969-12-31T23:59:59.5Z"},{"id":2}])", "[2,1]"},
      {"a leap second counts as :59",
       R"([{"id":1,"created_at":"2026-12-31T23:59:60Z"},{"id":2,"created_at":"2026-12-31T23:59:59Z"}])",
       "[2,1]"},
      {"impossible dates and blanks do not parse",
       R"([{"id":1,"created_at":"2026-02-30T00:00:00Z"},{"id":2,"created_at":" 2026-01-01T00:00:00Z"},{"id":3}])",
       "[3,2,1]"},
      {"ids that are no integers count as 0, equal keys keep their order",
       R"([{"id":"9"},{"id":1},{"id":7.0},5,"x",{"id":18446744073709551615}])",
       R"([1,"9",7.0,5,"x",18446744073709551615])"},
      {"negative ids", R"([{"id":-3},{"id":2},{"id":0}])", "[2,0,-3]"},
      {"dates far from 1970 keep their order",
       R"([{"id":1,"created_at":"2100-01-01T00:00:00Z"},{"id":2,"created_at":"9999-12-31T23:59:59+00:01"},)"
       R"({"id":3,"created_at":"0000-01-01T00:00:00Z"},{"id":4,"created_at":"1500-06-01T00:00:00Z"},)"
       R"({"id":5,"created_at":"2500-01-01T00:00:00.999999999Z"}])",
       "[2,5,1,4,3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> list;
    for (const Json& b : Json::parse(c.list)) list.push_back(b);
    // Sorts in place, and entries with equal keys must keep the order they were parsed in.
    sort_banners(list);
    EXPECT_EQ(compact_json(ids_of(list)), compact_json(Json::parse(c.ids)));
  }
}

// An emptied data folder, the fake web service as the banner endpoints, no waiting back-off.
class BannerEnv : public ::testing::Test {
 protected:
  // The two variables take precedence over the service URLs, as the failed click report below
  // shows, so they are cleared here to let requests reach the fake service.
  BannerEnv()
      : paths(test::fresh_app_paths()),
        get_url_("ZEZUV_BANNER_GET_URL", std::nullopt),
        push_url_("ZEZUV_BANNER_PUSH_URL", std::nullopt) {
    // Both setters return the value they replace, which the destructor hands back.
    previous_urls_ = set_service_urls(fake.urls());
    previous_sleeper_ = set_retry_sleeper([](std::chrono::seconds) {});
    clear_network_status();
  }
  // The body runs before the members are destroyed, so the process stops pointing at the fake
  // service while that object still exists.
  ~BannerEnv() override {
    set_retry_sleeper(previous_sleeper_);
    set_service_urls(previous_urls_);
    clear_network_status();
  }

  fs::path file() const { return paths.private_dir / "banners.json"; }
  void write_list(const std::string& json) { test::write_file(file(), json); }
  Json saved() const { return Json::parse(test::read_file(file())); }
  std::vector<Json> fetch_requests() const {
    std::vector<Json> out;
    for (const auto& r : fake.requests_to("/get/banner.php")) out.push_back(Json::parse(r.body));
    return out;
  }

  // Declared ahead of the other members, so it is ready when the constructor body asks for its
  // URLs.
  test::FakeServices fake;
  const AppPaths& paths;

 private:
  test::EnvGuard get_url_;
  test::EnvGuard push_url_;
  ServiceUrls previous_urls_;
  RetrySleeper previous_sleeper_;
};

using BannerStore = BannerEnv;

// BannerStore, BannerRefresh and BannerClick are aliases of one fixture; the separate names only
// group the results.
TEST_F(BannerStore, UnusableFilesReadAsEmptyAndStayUntouched) {
  EXPECT_TRUE(banners_list().empty());
  EXPECT_EQ(banners_get_active(), nullptr);
  // Dismissing an id that is not there counts as success and must not create the file.
  EXPECT_TRUE(banners_mark_dismissed(1).has_value());
  EXPECT_FALSE(fs::exists(file()));
  // The texts include an object where an array belongs, a byte order mark before the array, and a
  // second value after it. None is read in part: the list is empty even where an id 1 could be
  // picked out.
  for (const std::string& text : {std::string(R"({"id":1})"), std::string(),
                                  std::string("\xEF\xBB\xBF[{\"id\":1}]"), std::string(R"([{"id":1}] [])")}) {
    write_list(text);
    EXPECT_TRUE(banners_list().empty()) << text;
    EXPECT_EQ(banners_get_active(), nullptr);
    EXPECT_TRUE(banners_mark_dismissed(1).has_value());
    // Writing back the empty list that was read would destroy the user's content, so the bytes
    // must be the same.
    EXPECT_EQ(test::read_file(file()), text);
  }
}

TEST_F(BannerStore, DismissalMarksEveryMatchAndWritesOnlyAChange) {
  write_list(R"([{"id":1,"title":"ä"},{"id":2},{"id":1,"dismissed":"yes"},{"id":"3"}])");
  EXPECT_EQ(banners_get_active()["id"], 2);  // same creation second: the higher id first
  ASSERT_TRUE(banners_mark_dismissed(1).has_value());
  // The file is saved in sorted order: 2, then both entries with id 1 in their old order, then
  // "3", whose text id counts as 0. The "yes" becomes a real true, keys come out alphabetically,
  // and the text ends with a newline.
  EXPECT_EQ(test::read_file(file()),
            "[\n  {\n    \"id\": 2\n  },\n  {\n    \"dismissed\": true,\n    \"id\": 1,\n"
            "    \"title\": \"ä\"\n  },\n  {\n    \"dismissed\": true,\n    \"id\": 1\n  },\n"
            "  {\n    \"id\": \"3\"\n  }\n]\n");
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Marking as seen has the effect of a dismissal: 2 is no longer active, and the entry stays in
  // the list.
  ASSERT_TRUE(banner_mark_seen(2).has_value());
  EXPECT_EQ(banners_get_active()["id"], "3");  // an id written as text is never dismissed
  EXPECT_EQ(banners_list().size(), 4u);

  // Nothing changes, nothing is written: no match, or already dismissed.
  const auto before = fs::last_write_time(file());
  // Moving the time back an hour makes a rewrite visible even if it falls into the same tick of
  // the file clock.
  fs::last_write_time(file(), before - std::chrono::hours(1));
  ASSERT_TRUE(banners_mark_dismissed(3).has_value());
  ASSERT_TRUE(banners_mark_dismissed(1).has_value());
  EXPECT_EQ(fs::last_write_time(file()), before - std::chrono::hours(1));
}

TEST_F(BannerStore, CommandsRejectAUidThatIsNoSigned64BitInteger) {
  write_list(R"([{"id":1}])");
  AppHandle app;
  // The second value is 2^63, one more than the largest signed 64-bit integer. The arguments are
  // put together as text so that each value reaches the parser just as written.
  for (const char* uid : {"1.5", "9223372036854775808", "\"1\"", "null"}) {
    const auto answer = invoke_command(app, "banners_mark_dismissed", Json::parse(std::string(R"({"uid":)") + uid + "}"));
    EXPECT_FALSE(answer.ok) << uid;
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `uid` for command `banners_mark_dismissed`"))
        << answer.json;
  }
  EXPECT_EQ(saved(), Json::parse(R"([{"id":1}])"));
  EXPECT_TRUE(invoke_command(app, "banner_mark_seen", Json{{"uid", 1}}).ok);
  EXPECT_EQ(saved()[0]["dismissed"], true);

  write_list(R"([{"id":1,"b":1,"a":2},{"id":2,"dismissed":true}])");
  // Neither entry has a date, so id 2 leads although it is dismissed; the list command does not
  // filter, while the active command skips it and answers id 1.
  EXPECT_EQ(invoke_command(app, "banners_list", Json::object()).json,
            R"([{"dismissed":true,"id":2},{"a":2,"b":1,"id":1}])");
  EXPECT_EQ(invoke_command(app, "banners_get_active", Json::object()).json, R"({"a":2,"b":1,"id":1})");
  write_list(R"([{"id":2,"dismissed":true}])");
  EXPECT_EQ(invoke_command(app, "banners_get_active", Json::object()).json, "null");
}

using BannerRefresh = BannerEnv;

TEST_F(BannerRefresh, AddsANewBannerWithItsFlagsAndSendsTheSavedIds) {
  fake.set_banner(Json{{"id", 7}, {"title", "New"}});
  auto active = refresh_banners();
  ASSERT_TRUE(active.has_value());
  // The service sent no flags; both are added as false before the banner is saved and returned.
  EXPECT_EQ(*active, Json::parse(R"({"clicked":false,"dismissed":false,"id":7,"title":"New"})"));
  EXPECT_EQ(saved(), Json::parse(R"([{"clicked":false,"dismissed":false,"id":7,"title":"New"}])"));
  const auto requests = fake.requests_to("/get/banner.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"platform":"app","seen":[]})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");

  // The second call names the saved banner and adds no duplicate, even of a changed copy.
  write_list(R"([{"id":7,"title":"New"},{"id":-3,"dismissed":true},{"id":"8"}])");
  fake.set_banner(Json{{"id", 7}, {"title", "Changed"}});
  EXPECT_EQ(refresh_banners()->at("title"), "New");
  // The ids come from the saved list, dismissed ones included. The text id "8" is left out, so the
  // result is [7,-3].
  EXPECT_EQ(fetch_requests().back(), Json::parse(R"({"platform":"app","seen":[7,-3]})"));
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(BannerRefresh, AnswersThatAreNoNewBannerLeaveTheFileAlone) {
  // This text is compact while the store writes indented JSON, so a needless save would show in
  // the byte comparison below.
  const std::string list = R"([{"id":1,"dismissed":true},{"id":2}])";
  for (const char* answer :
       {R"({"id":7.0})", R"({"id":"7"})", R"({"id":18446744073709551615})", R"({"title":"x"})",
        "[]", "null", "{}"}) {
    write_list(list);
    fake.set_banner(Json::parse(answer));
    auto active = refresh_banners();
    // A value is present because the request itself worked; the empty optional is kept for failed
    // requests.
    ASSERT_TRUE(active.has_value()) << answer;
    EXPECT_EQ((*active)["id"], 2);
    EXPECT_EQ(test::read_file(file()), list) << answer;
  }
  // A new banner that comes dismissed is saved but not answered.
  fake.set_banner(Json{{"id", 9}, {"dismissed", true}});
  EXPECT_EQ(refresh_banners()->at("id"), 2);
  // Id 9 sorts ahead of 2 and 1. Its own "dismissed" is kept and only the absent "clicked" is
  // filled in.
  EXPECT_EQ(saved()[0], Json::parse(R"({"clicked":false,"dismissed":true,"id":9})"));
}

TEST_F(BannerRefresh, FailedRequestAnswersNothing) {
  write_list(R"([{"id":2}])");
  // The answers are used up in order: the first serves refresh_banners, the second
  // banner_fetch_update, which reports failure as JSON null instead of an empty optional.
  fake.script("POST", "/get/banner.php", {FakeAnswer::text(200, ""), FakeAnswer::text(404, "")});
  EXPECT_EQ(refresh_banners(), std::nullopt);  // a 2xx answer that is no JSON
  EXPECT_EQ(banner_fetch_update(), nullptr);
  {
    test::EnvGuard bad("ZEZUV_BANNER_GET_URL", "");
    EXPECT_EQ(refresh_banners(), std::nullopt);
  }
  EXPECT_EQ(test::read_file(file()), R"([{"id":2}])");
  // The status is looked up by host and then by a label for the kind of call; the 404 comes from
  // the second scripted answer.
  EXPECT_EQ(network_status()["127.0.0.1"]["banner_fetch"], "404");
}

TEST_F(BannerRefresh, ADismissalMadeWhileTheRequestRunsSurvivesTheMerge) {
  write_list(R"([{"id":1,"created_at":"2026-01-01T00:00:00Z"}])");
  // The handler runs while refresh_banners waits for its answer. The list must therefore stay
  // usable during the request and be read again before the merge; merging into a copy read earlier
  // would bring banner 1 back undismissed.
  fake.route("POST", "/get/banner.php", [](const test::RecordedRequest&) {
    EXPECT_TRUE(banners_mark_dismissed(1).has_value());  // the user closes it meanwhile
    return FakeAnswer::json(Json{{"id", 2}, {"created_at", "2025-01-01T00:00:00Z"}});
  });
  EXPECT_EQ(refresh_banners()->at("id"), 2);
  const Json list = saved();
  ASSERT_EQ(list.size(), 2u);
  // Banner 1 is newer and stays first in the file, but being dismissed it gives way to 2 as the
  // answer.
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["dismissed"], true);
}

TEST_F(BannerRefresh, AnUnreadableFileIsKeptAsideNotOverwritten) {
  write_list("[{\"id\":1}");  // cut short
  fake.set_banner(Json{{"id", 7}});
  // Reading alone leaves a broken file in place, but here a new banner has to be saved, so the old
  // content is moved away first and the list starts again with id 7.
  EXPECT_EQ(refresh_banners()->at("id"), 7);
  EXPECT_EQ(saved().size(), 1u);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(paths.private_dir)) {
    // Only the start of the name is fixed, so the folder is searched by prefix.
    if (e.path().filename().string().starts_with("banners.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), "[{\"id\":1}");
}

using BannerClick = BannerEnv;

TEST_F(BannerClick, ReportsTheFirstClickOnce) {
  banner_mark_clicked(4);  // nothing saved: nothing to mark, nothing written or sent
  EXPECT_FALSE(fs::exists(file()));
  // One entry with id 4 is already true, the other holds the text "no". That is enough for a first
  // click: both end as true, and a single report is sent for the id.
  write_list(R"([{"id":5},{"id":4,"clicked":true},{"id":4,"clicked":"no"}])");
  banner_mark_clicked(4);
  const Json list = saved();
  // Id 5 sorts first and must stay unmarked, since the later part of the test needs it unclicked.
  EXPECT_FALSE(list[0].contains("clicked"));
  EXPECT_EQ(list[1]["clicked"], true);
  EXPECT_EQ(list[2]["clicked"], true);
  auto reports = fake.requests_to("/push/banner_clicked.php");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"platform":"app","uid":4})");

  banner_mark_clicked(4);  // already clicked
  banner_mark_clicked(99);  // unknown
  EXPECT_EQ(fake.requests_to("/push/banner_clicked.php").size(), 1u);

  // Two clicks at once still report once.
  auto a = std::async(std::launch::async, [] { banner_mark_clicked(5); });
  auto b = std::async(std::launch::async, [] { banner_mark_clicked(5); });
  // Both calls must be finished before counting: one report for id 4 plus one for id 5 makes two.
  a.get();
  b.get();
  EXPECT_EQ(fake.requests_to("/push/banner_clicked.php").size(), 2u);
}

TEST_F(BannerClick, AFailedReportIsIgnoredAndTheCommandAnswersNull) {
  write_list(R"([{"id":4}])");
  // Sends the report to a path the fake service has no route for.
  test::EnvGuard push("ZEZUV_BANNER_PUSH_URL", fake.base_url() + "/nowhere");
  AppHandle app;
  const auto answer = invoke_command(app, "banner_mark_clicked", Json{{"uid", 4}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  // The click stays saved although its report failed, so the local mark does not depend on the
  // service.
  EXPECT_EQ(saved()[0]["clicked"], true);
  EXPECT_EQ(network_status()["127.0.0.1"]["banner_click"], "404:no such route");
}

TEST(ExternalOpen, HandsOnlyWebAndMailLinksToTheOpener) {
  test::FakeShell shell;
  // The command gets by with the shell alone; the other two pointers stay null.
  AppHandle app{.shell = &shell, .context = nullptr, .states = nullptr};
  // The upper-case link shows that the scheme is matched without regard to case.
  const std::vector<std::string> allowed = {"https://example.org/news?x=1#y", "http://example.org",
                                            "HTTPS://EXAMPLE.ORG/", "mailto:team@example.org"};
  // Covers blanks around or inside a link, other schemes, a bare path, a web link without "//" or
  // without a host, and a mail link without an address.
  const std::vector<std::string> refused = {
      "",        " https://example.org", "https://example.org ", "file:///etc/passwd",
      "/etc/passwd", "javascript:alert(1)", "ftp://example.org",  "https://",
      "https://exa mple.org", "http:example.org", "mailto:", "velk://app/index.html"};
  for (const std::string& url : allowed) {
    const auto answer = invoke_command(app, "external_open", Json{{"url", url}});
    EXPECT_TRUE(answer.ok) << url << " " << answer.json;
  }
  for (const std::string& url : refused) {
    const auto answer = invoke_command(app, "external_open", Json{{"url", url}});
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.json, R"("only http, https and mailto links can be opened")") << url;
  }
  // Compares order and spelling too: links arrive unchanged, upper case included, and no refused
  // one reached the shell.
  EXPECT_EQ(shell.opened(), allowed);

  shell.open_error = "no handler for this link";
  EXPECT_EQ(invoke_command(app, "external_open", Json{{"url", "https://example.org"}}).json,
            R"("no handler for this link")");
  EXPECT_FALSE(invoke_command(app, "external_open", Json{{"url", 5}}).ok);
  // The failed opening was still recorded, which gives the one extra entry; the numeric url was
  // rejected before the shell was asked.
  EXPECT_EQ(shell.opened().size(), allowed.size() + 1);
}

}  // namespace
}  // namespace velk
