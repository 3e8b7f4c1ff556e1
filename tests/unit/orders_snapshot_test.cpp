// The snapshot file: legacy arrays, reading and saving through the kept parse, and the cached
// orders command that answers from it.
#include "commands/orders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib.hpp"
#include "support/orders_calls.hpp"
#include "support/orders_env.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::OrdersEnv;
using test::read_file;
using test::write_file;

Json parse(const std::string& text) { return *parse_json(text); }

// --- the snapshot file ---

TEST(OrdersSnapshotFile, LegacyArrayKeys) {
  struct Case {
    const char* name;
    const char* document;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"repeats and missing", R"([{"order": {"referenceNumber": "A"}}, {"referenceNumber": "A"}, {}])",
       {"A", "A-1", "legacy-2"}},
      {"generated key taken", R"([{"referenceNumber": "A"}, {"referenceNumber": "A-1"}, {"referenceNumber": "A"}])",
       {"A", "A-1", "A-2"}},
      {"non-text nested reference", R"([{"order": {"referenceNumber": 5}, "referenceNumber": "B"}])",
       {"legacy-0"}},
      {"empty text is a key", R"([{"referenceNumber": ""}])", {""}},
      {"scalar", "null", {}},
      {"object as it is", R"({"Z": 1, "A": {"order": {}}})", {"A", "Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshot_from_value(parse(c.document))) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(OrdersSnapshotFile, RecordsAreTakenFromTheParsedDocumentNotCopied) {
  // A moved text keeps its buffer: the record read is the one the document held.
  const std::string long_text(4096, 'x');
  for (const char* shape : {"object", "legacy array"}) {
    SCOPED_TRACE(shape);
    const Json record{{"order", {{"referenceNumber", "A"}, {"note", long_text}}}};
    Json document = std::string_view(shape) == "object" ? Json{{"A", record}} : Json::array({record});
    const Json& held = std::string_view(shape) == "object" ? document["A"] : document[0];
    const char* buffer = held["order"]["note"].get_ref<const std::string&>().data();
    const OrdersSnapshot snapshot = snapshot_from_value(std::move(document));
    ASSERT_TRUE(snapshot.contains("A"));
    EXPECT_EQ(snapshot.at("A")["order"]["note"].get_ref<const std::string&>().data(), buffer);
  }
}

TEST(OrdersSnapshotFile, TheCachedAnswerDecodesTheFirstCodesUpToTheCap) {
  OrdersEnv env;
  std::string codes;
  for (std::size_t k = 0; k < kMaxOptionCodes + 300; ++k) codes += fmt::format("C{:05},", k);
  OrdersSnapshot snapshot;
  snapshot.emplace("A", Json{{"order", {{"referenceNumber", "A"}, {"mktOptions", codes}}}});
  ASSERT_TRUE(save_cached_orders(snapshot));
  const Json answer = parse(*orders_get_cached_text());
  const Json& decoded = answer.at(0).at("view").at("decodedOptions");
  ASSERT_EQ(decoded.size(), kMaxOptionCodes);
  EXPECT_EQ(decoded.back().at(0), fmt::format("C{:05}", kMaxOptionCodes - 1));
  // The order itself is answered as it is stored.
  EXPECT_EQ(answer.at(0).at("order").at("mktOptions"), codes);
}

TEST(OrdersSnapshotFile, ReadingAndTheCachedOrdersCommand) {
  OrdersEnv env;
  EXPECT_FALSE(load_cached_orders());
  EXPECT_EQ(orders_get_cached(), Json(nullptr));
  for (const char* text : {"{}", "[]", "null"}) {
    write_file(env.paths.orders_path, text);
    EXPECT_EQ(orders_get_cached(), Json(nullptr)) << text;
  }
  // A file the parser refuses gives no order, however much of it reads well.
  const std::vector<std::string> refused = {
      "{\"A\": {\"order\": 1", "\xEF\xBB\xBF{\"A\": {}}", "{\"A\": {}, \"B\": 1e999}",
      std::string("{\"A\": {}}\0", 10),
      "{\"A\": {}, \"B\": " + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}"};
  for (const std::string& text : refused) {
    write_file(env.paths.orders_path, text);
    EXPECT_EQ(*orders_get_cached_text(), "null") << text;
    EXPECT_FALSE(load_cached_orders()) << text;
  }
  // Twelve legacy entries come back in byte order of their generated keys.
  Json legacy = Json::array();
  for (int i = 0; i < 12; ++i) legacy.push_back(Json{{"order", {{"n", i}}}});
  write_file(env.paths.orders_path, legacy.dump());
  const Json cached = orders_get_cached();
  ASSERT_EQ(cached.size(), 12u);
  EXPECT_EQ(cached[2].at("order").at("n"), 10);
  EXPECT_EQ(cached[0].at("view").at("financing").at("mode"), "CASH");

  ASSERT_TRUE(save_cached_orders(OrdersSnapshot{}));
  EXPECT_EQ(read_file(env.paths.orders_path), "{}\n");
  ASSERT_TRUE(save_cached_orders(OrdersSnapshot{
      {"B", parse(R"({"order": {"mktOptions": "IBB1"}, "details": {"tasks": {}}})")},
      {"A", parse(R"({"order": {"x": "é"}})")}}));
  EXPECT_EQ(read_file(env.paths.orders_path), R"({
  "A": {
    "order": {
      "x": "é"
    }
  },
  "B": {
    "details": {
      "tasks": {}
    },
    "order": {
      "mktOptions": "IBB1"
    }
  }
}
)");
  // A snapshot deeper than its reader accepts is refused, and the file stays as it was.
  Json deep = Json::object();
  for (std::size_t i = 0; i + 2 < kMaxJsonDepth; ++i) deep = Json{{"d", std::move(deep)}};
  const std::string saved = read_file(env.paths.orders_path);
  EXPECT_FALSE(save_cached_orders(OrdersSnapshot{{"D", Json{{"order", deep}}}}));
  EXPECT_EQ(read_file(env.paths.orders_path), saved);
  EXPECT_TRUE(save_cached_orders(OrdersSnapshot{{"D", deep}}));
  EXPECT_TRUE(load_cached_orders().has_value());
  ASSERT_TRUE(save_cached_orders(OrdersSnapshot{
      {"B", parse(R"({"order": {"mktOptions": "IBB1"}, "details": {"tasks": {}}})")},
      {"A", parse(R"({"order": {"x": "é"}})")}}));
  EXPECT_EQ(fs::status(env.paths.orders_path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  const Json entries = orders_get_cached();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("order").at("x"), "é");
  EXPECT_EQ(entries[0].at("details"), parse(R"({"tasks": {}})"));
  // The kept copy follows every change of the file, ours and others'.
  write_file(env.paths.orders_path, R"({"C": {"order": {}}})");
  EXPECT_EQ(orders_get_cached().size(), 1u);
}

TEST(OrdersSnapshotFile, TheCachedOrdersCommandFollowsEverythingItsEntriesAreMadeOf) {
  // The command answers from entries it keeps while nothing they are made of has changed: each
  // step changes one of those (the shipped delivery locations are left as they are), and the
  // answer must be the one made afresh. It keeps no parse of the snapshot: its entries are made
  // from the file one record at a time.
  OrdersEnv env;
  AppHandle app;
  const auto labelled = [&](const char* label) {
    return save_option_codes_cache(
        env.paths, OptionCodesCache{"t", std::nullopt, {{"MTY62", "models", label, std::nullopt, std::nullopt}}});
  };
  // Fresh reference data, so a refresh writes nothing the entries are made of but the snapshot.
  ASSERT_TRUE(save_app_profile_cache(env.paths, ZezuvAppProfileCache{"t", default_app_profile()}));
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* model_label;  // of order A, or null for no answer
  };
  const std::vector<Step> steps = {
      {"a saved snapshot",
       [&] {
         ASSERT_TRUE(save_cached_orders(OrdersSnapshot{
             {"A", parse(R"({"order": {"mktOptions": "MTY62"}, "details": {"tasks": {}}})")}}));
       },
       "MTY62"},
      {"the same again", [] {}, "MTY62"},
      {"labels synchronised", [&] { ASSERT_TRUE(labelled("Model Y Long Range")); }, "Model Y Long Range"},
      {"labels synchronised again", [&] { ASSERT_TRUE(labelled("Model Y Performance")); }, "Model Y Performance"},
      {"a refresh's snapshot",
       [&] {
         env.orders.set_orders(
             parse(R"([{"referenceNumber": "A", "mktOptions": "MTY62", "orderStatus": "BOOKED"}])"));
         env.orders.set_tasks("A", parse(R"({"tasks": {}})"));
         const auto refreshed = orders_fetch("t", true, std::nullopt, false);
         ASSERT_TRUE(refreshed) << refreshed.error();
         ASSERT_EQ(load_cached_orders()->at("A").at("order").at("orderStatus"), "BOOKED");
       },
       "Model Y Performance"},
      {"another program's snapshot",
       [&] { write_file(env.paths.orders_path, R"({"A": {"order": {"mktOptions": "MTY62"}}, "B": {}})"); },
       "Model Y Performance"},
      {"no snapshot", [&] { fs::remove(env.paths.orders_path); }, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto answer = invoke_command(app, "orders_get_cached", Json::object());
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, orders_get_cached().dump());
    if (!step.model_label) {
      EXPECT_EQ(answer.json, "null");
      continue;
    }
    EXPECT_EQ(parse(answer.json).at(0).at("view").value("modelLabel", "MTY62"), step.model_label);
  }
  EXPECT_EQ(has_cached_orders(), false);
}

}  // namespace
}  // namespace velk
