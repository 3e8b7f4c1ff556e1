/*
 * Runs the syncs of option codes and of an app profile against a fake server that OrdersEnv
 * provides. A test gives the server an answer, calls a sync, then compares the returned status,
 * the cache file and the network_status entry for the host. With false a sync may answer from a
 * fresh cache; with true it asks the server anyway. Freshness comes from the file's last write
 * time, so a cache is saved first and aged afterwards. On a failed request the profile sync falls
 * back to its cache or the built-in profile, while the option code sync returns an error.
 */
#include "reference_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/orders_env.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::OrdersEnv;
using test::read_file;
using test::write_file;

// The result is dereferenced unchecked, so the text has to be valid JSON.
Json parse(const std::string& text) { return *parse_json(text); }

// Matches a UTC time with the offset written as +00:00 and a fraction of no, three, six or nine
// digits. It serves where a sync fills in the current time itself and no exact value can be
// expected.
const std::regex kNow(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");

// Moves the last write time back by the given age, measured on the file clock that last_write_time
// expects. A negative age puts the file in the future: -3600 s means one hour from now.
void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// --- the app profile ---

TEST(AppProfile, FromJson) {
  struct Case {
    const char* name;
    const char* object;
    std::optional<ZezuvAppProfile> profile;
  };
  // The version is trimmed and split at its last dash, and both parts go into the agents that are
  // not given: "1-2-3" has build 3 and the agent starts with Zezuv/1-2. A blank text counts as not
  // given, for the version as well as for an agent. The JSON escapes decode to real line breaks,
  // which would split a header, so such a profile is refused as a whole.
  const std::vector<Case> cases = {
      {"camel-case version alone is the built-in profile", R"({"appVersion": "4.53.1-4047"})",
       default_app_profile()},
      {"letter in the build", R"({"app_version": "4.53.1-40a7"})", std::nullopt},
      {"no dash", R"({"app_version": "4531"})", std::nullopt},
      {"nothing before the dash", R"({"app_version": " -4047"})", std::nullopt},
      {"blank snake case falls to camel case", R"({"app_version": " ", "appVersion": "1-2"})",
       ZezuvAppProfile{"1-2", "Zezuv/1 (com.zezuvmotors.zezuv; build:2; Android 14)",
                       "ZezuvApp/1-2/2/android/14"}},
      {"split at the last dash", R"({"app_version": "1-2-3"})",
       ZezuvAppProfile{"1-2-3", "Zezuv/1-2 (com.zezuvmotors.zezuv; build:3; Android 14)",
                       "ZezuvApp/1-2-3/3/android/14"}},
      {"blanks around the dash stay in the version", R"({"app_version": " 4.5 - 12 "})",
       ZezuvAppProfile{"4.5 - 12", "Zezuv/4.5 (com.zezuvmotors.zezuv; build:12; Android 14)",
                       "ZezuvApp/4.5 - 12/12/android/14"}},
      {"given agents, blank one built", R"({"app_version": "1-2", "user_agent": "   ", "xZezuvUserAgent": " X/1 "})",
       ZezuvAppProfile{"1-2", "Zezuv/1 (com.zezuvmotors.zezuv; build:2; Android 14)", "X/1"}},
      {"line break in an agent", R"({"app_version": "1-2", "userAgent": "A\r\nX-Evil: 1"})",
       std::nullopt},
      {"line break in the version", R"({"app_version": "1\n-2"})", std::nullopt},
      {"not an object", R"("1-2")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_profile_from_json(parse(c.object)), c.profile);
  }
}

// The cache reader ignores keys it does not know, but refuses a missing or repeated key, a wrong
// type and anything but white space after the object.
TEST(AppProfile, CacheReader) {
  struct Case {
    const char* name;
    const char* text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"fetched_at": "t", "profile": {"app_version": "a", "user_agent": "u", "x_zezuv_user_agent": "x"}})", true},
      {"extra keys at both levels", R"( {"fetched_at": "t", "z": 1, "profile": {"app_version": "a", "user_agent": "u", "x_zezuv_user_agent": "x", "more": []}} )", true},
      {"second value after it", R"({"fetched_at": "t", "profile": {"app_version": "a", "user_agent": "u", "x_zezuv_user_agent": "x"}} {})", false},
      {"user agent missing", R"({"fetched_at": "t", "profile": {"app_version": "a", "x_zezuv_user_agent": "x"}})", false},
      {"key twice", R"({"fetched_at": "t", "fetched_at": "u", "profile": {"app_version": "a", "user_agent": "u", "x_zezuv_user_agent": "x"}})", false},
      {"wrong type", R"({"fetched_at": 1, "profile": {"app_version": "a", "user_agent": "u", "x_zezuv_user_agent": "x"}})", false},
      {"line break in a header text", R"({"fetched_at": "t", "profile": {"app_version": "a", "user_agent": "u\r\nX: 1", "x_zezuv_user_agent": "x"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just acceptance is compared here; the values read back are compared in SyncStatusTable.
    EXPECT_EQ(parse_app_profile_cache(c.text).has_value(), c.usable);
  }
}

TEST(AppProfile, SyncStatusTable) {
  // Every text differs from what the good answer yields, so the profile in a status shows whether
  // it came from the cache or the server.
  const ZezuvAppProfileCache old_cache{"2026-01-01T00:00:00+00:00",
                                       ZezuvAppProfile{"1.0-1", "old agent", "old x"}};
  // Gives only a version and has blanks around the time: both agents have to be built, and the
  // time has to come out trimmed.
  const Json good = parse(R"({"ok": true, "fetched_at": " 2026-12-02T00:00:00+00:00 ", "profile": {"app_version": "2.0-2"}})");
  const ZezuvAppProfile good_profile{"2.0-2", "Zezuv/2.0 (com.zezuvmotors.zezuv; build:2; Android 14)",
                                     "ZezuvApp/2.0-2/2/android/14"};
  struct Case {
    const char* name;
    bool cache;            // a cache file exists
    bool fresh;            // ... written just now (else two days ago)
    std::optional<FakeAnswer> answer;  // none: no request expected
    std::string source;
    // True when the sync wanted a new profile and had to fall back; a fresh cache that answers
    // without a request is not stale.
    bool stale;
    bool updated;
    std::optional<std::string> error;
    // Whether the cache file holds the new profile afterwards. If false, an existing file keeps
    // its bytes and a missing one stays missing.
    bool rewritten;
  };
  // The text "true" is not accepted as ok, only the JSON value is. "2.0" has no dash and therefore
  // counts as a missing field. A zezuv_app_profile key that is present but null is still the one
  // used, so the valid profile beside it is not looked at and the cache answers.
  const std::vector<Case> cases = {
      {"fresh cache, no request", true, true, std::nullopt, "cache", false, false, std::nullopt, false},
      {"usable answer, no cache", false, false, FakeAnswer::json(good), "remote", false, true, std::nullopt, true},
      {"usable answer, stale cache", true, false, FakeAnswer::json(good), "remote", false, true, std::nullopt, true},
      {"request failed, cache", true, false, FakeAnswer::text(404, "x"), "cache", true, false, "404:x", false},
      {"not ok, cache", true, false, FakeAnswer::json(parse(R"({"ok": "true", "app_version": "2.0-2"})")),
       "cache", true, false, "zezuv app profile endpoint returned error", false},
      {"invalid version, no cache", false, false, FakeAnswer::json(parse(R"({"ok": true, "app_version": "2.0"})")),
       "embedded-default", true, false, "zezuv app profile payload missing required fields", false},
      {"present null profile key wins", true, false,
       FakeAnswer::json(parse(R"({"ok": true, "zezuv_app_profile": null, "profile": {"app_version": "2.0-2"}})")),
       "cache", true, false, "zezuv app profile payload missing required fields", false},
      {"unreachable, no cache", false, false, FakeAnswer::dropped(), "embedded-default", true, false,
       "not reachable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    if (c.cache) {
      ASSERT_TRUE(save_app_profile_cache(env.paths, old_cache));
      // Has to follow the save, which sets the write time to now.
      if (!c.fresh) set_age(env.paths.app_profile_cache_path, std::chrono::hours(48));
    }
    const std::string before = c.cache ? read_file(env.paths.app_profile_cache_path) : "";
    if (c.answer) {
      // Up to three requests get the same answer, so a repeated attempt within one sync cannot
      // change the outcome of the case.
      env.fake.script("GET", "/get/zezuv_app_version.php", {*c.answer, *c.answer, *c.answer});
    }
    const ZezuvAppProfileSyncStatus status = sync_zezuv_app_profile(false);
    // A case without an answer must not send a request, and a case with one must send at least
    // one.
    EXPECT_EQ(env.fake.requests().empty(), !c.answer);
    EXPECT_EQ(status.source, c.source);
    EXPECT_EQ(status.stale, c.stale);
    EXPECT_EQ(status.updated, c.updated);
    EXPECT_EQ(status.error, c.error);
    if (c.source == "remote") {
      EXPECT_EQ(status.profile, good_profile);
      EXPECT_EQ(status.cached_at, "2026-12-02T00:00:00+00:00");
    } else if (c.source == "cache") {
      EXPECT_EQ(status.profile, old_cache.profile);
      EXPECT_EQ(status.cached_at, old_cache.fetched_at);
    } else {
      EXPECT_EQ(status.profile, default_app_profile());
      // The built-in profile was never fetched, so the status carries the current time instead of
      // a stored one.
      EXPECT_TRUE(std::regex_match(status.cached_at, kNow)) << status.cached_at;
    }
    if (c.rewritten) {
      EXPECT_EQ(load_app_profile_cache(env.paths),
                (ZezuvAppProfileCache{"2026-12-02T00:00:00+00:00", good_profile}));
    } else if (c.cache) {
      // A failed sync must not touch the file, not even its fetched_at: the old profile and its
      // time belong together.
      EXPECT_EQ(read_file(env.paths.app_profile_cache_path), before);
    } else {
      // The built-in profile is returned but not stored, so a later sync finds no cache and asks
      // again.
      EXPECT_FALSE(fs::exists(env.paths.app_profile_cache_path));
    }
    if (c.error && c.source != "remote") {
      // The failure is recorded under the host first and the label of the sync second, with the
      // same text as in the status.
      EXPECT_EQ(network_status()["127.0.0.1"]["zezuv_app_profile_sync"], *c.error);
    }
  }
}

TEST(AppProfile, UnchangedFetchAndFailedStore) {
  OrdersEnv env;
  // Here app_version stands at the top level instead of in a profile object, and the blank
  // fetched_at is replaced by the current time.
  env.orders.set_app_profile_answer(parse(R"({"ok": true, "app_version": "2.0-2", "fetched_at": "  "})"));
  const auto first = sync_zezuv_app_profile(true);
  EXPECT_TRUE(first.updated);
  EXPECT_TRUE(std::regex_match(first.cached_at, kNow)) << first.cached_at;
  // The server is asked again and gives the same profile: the source is remote, yet updated stays
  // false because the stored profile did not change.
  const auto second = sync_zezuv_app_profile(true);
  EXPECT_EQ(second.source, "remote");
  EXPECT_FALSE(second.updated);
  EXPECT_FALSE(second.stale);

  // The file has to go first, because create_directories cannot make a folder below a regular
  // file.
  fs::remove(env.paths.app_profile_cache_path);
  fs::create_directories(env.paths.app_profile_cache_path / "blocker");  // a folder in the way
  const auto failed = sync_zezuv_app_profile(true);
  // A profile that was fetched but could not be stored is still used. The status reports the
  // failed write in error and does not fall back.
  EXPECT_EQ(failed.source, "remote");
  EXPECT_EQ(failed.profile.app_version, "2.0-2");
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("cache_write_failed: ")) << *failed.error;
}

TEST(AppProfile, StatusJsonForms) {
  // The first two members are updated and stale, in this order, while the JSON below lists its
  // keys by name.
  ZezuvAppProfileSyncStatus status{true, false, "remote", "t", ZezuvAppProfile{"a", "u", "x"}, std::nullopt};
  EXPECT_EQ(compact_json(app_profile_status_to_json(status)),
            R"({"cached_at":"t","profile":{"app_version":"a","user_agent":"u","x_zezuv_user_agent":"x"},"source":"remote","stale":false,"updated":true})");
  // Without an error the key is left out entirely, as the exact text above shows, rather than
  // written as null.
  status.error = "e";
  EXPECT_EQ(app_profile_status_to_json(status).at("error"), "e");
  EXPECT_EQ(compact_json(option_codes_status_to_json(OptionCodesSyncStatus{true, 3, "t", "cache"})),
            R"({"cached_at":"t","count":3,"source":"cache","updated":true})");
}

// --- option codes ---

TEST(OptionCodesSync, RejectedAnswersLeaveTheCache) {
  struct Case {
    const char* answer;
    const char* message;
  };
  // For ok, neither the text "true" nor the number 1 is enough. An element that is no object is
  // reported as lacking its code, and a label of the wrong type is reported like a missing one.
  const std::vector<Case> cases = {
      {R"({"ok": "true", "option_codes": []})", "option codes endpoint returned error"},
      {R"({"ok": 1, "option_codes": []})", "option codes endpoint returned error"},
      {R"({"ok": true, "option_codes": {}})", "option codes payload missing"},
      {R"({"ok": true, "option_codes": [5]})", "option code entry missing code"},
      {R"({"ok": true, "option_codes": [{"code": "A", "label_en": "L"}]})", "option code entry missing category"},
      {R"({"ok": true, "option_codes": [{"code": "A", "category": "c", "label_en": 3}]})", "option code entry missing label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    OrdersEnv env;
    // Saved so that a refused answer has something it could damage; the file is compared byte for
    // byte at the end.
    ASSERT_TRUE(save_option_codes_cache(env.paths, OptionCodesCache{"old", std::nullopt, {}}));
    const std::string before = read_file(env.paths.option_codes_cache_path);
    env.orders.set_option_codes_answer(parse(c.answer));
    // The cache was written a moment ago and would count as fresh, so the sync has to be forced to
    // see the answer.
    const auto outcome = sync_option_codes(true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().label, "option_codes_sync");
    EXPECT_EQ(network_status()["127.0.0.1"]["option_codes_sync"], c.message);
    EXPECT_EQ(read_file(env.paths.option_codes_cache_path), before);
  }
}

TEST(OptionCodesSync, EntriesAndChangeFlag) {
  OrdersEnv env;
  env.orders.set_option_codes_answer(parse(R"({"ok": true, "fetched_at": "", "option_codes": [
      {"code": "B", "category": "c", "label_en": "first", "label_en_short": "   "},
      {"code": "AB", "category": "c", "label_en": "", "updated_at": ""},
      {"code": "B", "category": "c", "label_en": "second", "label_en_short": " s ", "extra": 1}]})"));
  const auto first = sync_option_codes(false);
  ASSERT_TRUE(first) << first.error().message;
  // Three elements give a count of 2, since the code B occurs twice. The empty fetched_at is kept
  // as it is.
  EXPECT_EQ(*first, (OptionCodesSyncStatus{true, 2, "", "remote"}));
  const auto cache = load_option_codes_cache(env.paths);
  ASSERT_TRUE(cache);
  // Entries are ordered by code, so AB comes before B although it was sent later. The second B
  // replaces the first, its short label " s " is trimmed to "s", and the empty updated_at of AB
  // stays an empty text, distinct from none.
  EXPECT_EQ(cache->option_codes,
            (std::vector<OptionCodeEntry>{{"AB", "c", "", std::nullopt, ""},
                                          {"B", "c", "second", "s", std::nullopt}}));
  EXPECT_EQ(cache->last_updated, std::nullopt);
  // The same list again: rewritten, not changed. A new last_updated is a change.
  EXPECT_FALSE(sync_option_codes(true)->updated);
  Json answer = parse(R"({"ok": true, "last_updated": "x", "option_codes": [
      {"code": "AB", "category": "c", "label_en": "", "updated_at": ""},
      {"code": "B", "category": "c", "label_en": "second", "label_en_short": "s"}]})");
  env.orders.set_option_codes_answer(answer);
  const auto third = sync_option_codes(true);
  EXPECT_TRUE(third->updated);
  // This answer has no fetched_at at all, and only then is the current time filled in; the empty
  // text of the first answer was kept.
  EXPECT_TRUE(std::regex_match(third->cached_at, kNow)) << third->cached_at;
}

// The list is taken in one entry at a time: what it reads and writes is what a whole parse of
// the answer and the cache's own writer would give.
TEST(OptionCodesSync, ListReadEntryByEntryKeepsTheRulesOfAWholeParse) {
  OrdersEnv env;
  // The list given twice (the last counts), members nobody reads holding values of every kind,
  // a repeated code (the last counts) and texts that need escaping.
  env.orders.set_option_codes_answer(parse(R"({"ok": true, "fetched_at": "f",
      "option_codes": [{"code": "OLD", "category": "c", "label_en": "x"}],
      "extra": {"deep": [[{"a": 1}], null]},
      "option_codes": [
        {"code": "B", "category": "c\"q", "label_en": "\u00e9\n", "more": [1, {"x": 2}]},
        {"code": "A", "category": "c", "label_en": "first"},
        {"code": "A", "category": "c", "label_en": "last", "label_en_short": " s ",
         "updated_at": ""}]})"));
  auto status = sync_option_codes(true);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (OptionCodesSyncStatus{true, 2, "f", "remote"}));
  const auto cache = load_option_codes_cache(env.paths);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->option_codes,
            (std::vector<OptionCodeEntry>{{"A", "c", "last", "s", ""},
                                          {"B", "c\"q", "\u00e9\n", std::nullopt, std::nullopt}}));
  // The file has to match the common writer byte for byte, so its layout and escaping cannot drift
  // from that of save_option_codes_cache's data form.
  EXPECT_EQ(read_file(env.paths.option_codes_cache_path),
            pretty_json(option_codes_cache_to_json(*cache)));
  // The same list again is no change; one label changed is.
  EXPECT_FALSE(sync_option_codes(true)->updated);
  Json answer = parse(R"({"ok": true, "option_codes": [
      {"code": "A", "category": "c", "label_en": "last", "label_en_short": "s", "updated_at": ""},
      {"code": "B", "category": "c\"q", "label_en": "\u00e9\n"}]})");
  env.orders.set_option_codes_answer(answer);
  // The comparison is made on the stored form: "s" equals the earlier " s " after trimming, and
  // the missing fetched_at is not a change.
  EXPECT_FALSE(sync_option_codes(true)->updated);
  answer["option_codes"][1]["label_en"] = "changed";
  env.orders.set_option_codes_answer(answer);
  EXPECT_TRUE(sync_option_codes(true)->updated);
  // An element that fails its checks refuses the whole answer, wherever it stands.
  answer["option_codes"].push_back(Json{{"code", "C"}, {"label_en", "no category"}});
  env.orders.set_option_codes_answer(answer);
  // The faulty element is the third, after two good ones, so the sync may not store anything
  // before the whole list has passed.
  EXPECT_EQ(sync_option_codes(true).error().message, "option code entry missing category");
  EXPECT_EQ(load_option_codes_cache(env.paths)->option_codes.size(), 2u);
}

TEST(OptionCodesSync, EmptyListDoesNotWipeLabels) {
  OrdersEnv env;
  env.orders.set_option_codes_answer(parse(R"({"ok": true, "fetched_at": "f", "option_codes": []})"));
  // Without a cache the empty list is stored.
  const auto stored = sync_option_codes(false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (OptionCodesSyncStatus{true, 0, "f", "remote"}));
  EXPECT_NE(read_file(env.paths.option_codes_cache_path).find("\"option_codes\": []"), std::string::npos);
  // A cache with labels is kept.
  const OptionCodesCache labelled{"old", "lu", {{"A", "c", "Label", std::nullopt, std::nullopt}}};
  ASSERT_TRUE(save_option_codes_cache(env.paths, labelled));
  const auto kept = sync_option_codes(true);
  ASSERT_TRUE(kept);
  // The status describes the cache that was kept: not updated, one entry, its own time "old" and
  // the source cache.
  EXPECT_EQ(*kept, (OptionCodesSyncStatus{false, 1, "old", "cache"}));
  EXPECT_EQ(load_option_codes_cache(env.paths), labelled);
}

TEST(OptionCodesSync, FreshnessByFileAge) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool asks;
  };
  // The limit is 86400 s, and an age of exactly that is already too old. The first case leaves
  // five seconds of room, 86394 s in all, because the file grows older between set_age and the
  // check. A write time in the future does not count as fresh.
  const std::vector<Case> cases = {
      {"a second short of a day", std::chrono::seconds(86399 - 5), false},
      {"a day", std::chrono::seconds(86400), true},
      {"in the future", std::chrono::seconds(-3600), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersEnv env;
    // The stored time "old" is no time at all, so the age can only come from the file itself.
    ASSERT_TRUE(save_option_codes_cache(env.paths, OptionCodesCache{"old", std::nullopt, {}}));
    set_age(env.paths.option_codes_cache_path, c.age);
    const auto outcome = sync_option_codes(false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->source, c.asks ? "remote" : "cache");
    EXPECT_EQ(env.fake.requests_to("/get/option_codes.php").size(), c.asks ? 1u : 0u);
  }
  OrdersEnv env;  // an unreadable cache counts as none
  // The file was just written and is fresh by its age, so this shows that its content has to be
  // readable too.
  write_file(env.paths.option_codes_cache_path, "{not json");
  const auto outcome = sync_option_codes(false);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->updated);
}

TEST(ReferenceData, AddressesAndTheSecureTransportRule) {
  OrdersEnv env;
  EXPECT_EQ(option_codes_url(), env.fake.base_url() + "/get/option_codes.php");
  EXPECT_EQ(app_profile_url(), env.fake.base_url() + "/get/zezuv_app_version.php");
  {
    // The guard lives in its own block, so the changed address applies to this check alone.
    test::EnvGuard plain("ZEZUV_OPTION_CODES_URL", "http://example.com/get/option_codes.php");
    const auto outcome = sync_option_codes(true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "https required");
  }
  {
    test::EnvGuard empty("ZEZUV_APP_PROFILE_URL", "");
    // A variable that is set but empty is taken as the address and does not bring back the default
    // one.
    EXPECT_EQ(app_profile_url(), "");
    const auto status = sync_zezuv_app_profile(true);
    EXPECT_EQ(status.source, "embedded-default");
    EXPECT_TRUE(status.error);
  }
  // Both refusals happen before a request could reach the fake server.
  EXPECT_TRUE(env.fake.requests().empty());
}

TEST(ReferenceData, RemoteConfigYieldsBothOutcomes) {
  OrdersEnv env;
  // Each path gets one scripted answer. If a 404 or 403 were tried again, the next request would
  // get the regular answer and the sync would succeed.
  env.fake.script("GET", "/get/option_codes.php", {FakeAnswer::text(404, "none")});
  env.fake.script("GET", "/get/zezuv_app_version.php", {FakeAnswer::text(403, "no")});
  const RemoteConfigOutcome outcome = sync_remote_config(false);
  // The failed option codes do not keep the profile sync from running, and each outcome carries
  // its own error.
  ASSERT_FALSE(outcome.option_codes);
  EXPECT_EQ(outcome.option_codes.error().message, "404:none");
  EXPECT_EQ(outcome.option_codes.error().host, "127.0.0.1");
  EXPECT_EQ(outcome.app_profile.source, "embedded-default");
  EXPECT_EQ(outcome.app_profile.error, "403:no");

  // The failures left no cache that counts as fresh, so even an unforced sync asks again. The
  // scripted answers are used up by now and the regular ones of the environment follow.
  const RemoteConfigOutcome again = sync_remote_config(false);
  ASSERT_TRUE(again.option_codes);
  EXPECT_EQ(again.option_codes->count, 3u);
  EXPECT_EQ(again.app_profile.source, "remote");
  EXPECT_EQ(again.app_profile.profile.app_version, "4.54.0-4100");
}

}  // namespace
}  // namespace velk
