/*
 * Checks that JSON arguments become typed C++ calls whose results settle as JSON text, and pins
 * the command table. Small echo bodies are wrapped by command() into rows, and a row's body is
 * called directly with CallArgs to give an Answer, where ok tells success from rejection and json
 * holds the text. Other tests enter one level up, through dispatch_command and invoke_command,
 * where a name is looked up first. The last two read command_table() without running a command.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

namespace velk {
namespace {

// Bodies covering every argument type; they echo what they read.
Json echo_text(std::string s) { return s; }
// The unsigned return type lets the whole u64 range come back unchanged: 18446744073709551615 is
// answered as that number, not as a negative one.
Json echo_index(std::uint64_t i) { return i; }
Json echo_integer(std::int64_t i) { return i; }
// The value is put under a key so that a null argument shows as {"got":null}, which can't be
// confused with the bare null that answers a body without a result.
Json echo_value(Json v) { return Json{{"got", v}}; }
// An empty optional is reported as the word absent. A missing key and an explicit null both arrive
// here that way, so the body can't tell them apart.
Json echo_options(std::string ref, std::optional<bool> details, std::optional<std::string> lang) {
  return Json{{"ref", ref},
              {"details", details ? Json(*details) : Json("absent")},
              {"lang", lang ? Json(*lang) : Json("absent")}};
}
// Its argument reads correctly, so the rejection can only come from the body, and the text arrives
// without the "invalid args" prefix.
Result<void> failing_body(std::string) { return fail("disk full"); }
void nothing(bool) {}

// One row of the test below. The command is built in place instead of being taken from
// command_table(), so its name matters only for the error text.
struct Case {
  const char* label;
  Command row;
  const char* args;
  bool ok;
  const char* json;  // the settled value, as JSON text
};

// The answer comes straight back from row.body, with no name lookup. Keys belong to parameters by
// position: "orderReference", "detailsMode" and "lang" feed ref, details and lang of echo_options,
// and the first one that can't be read decides the rejection.
TEST(Dispatcher, ReadsArgumentsAndSettlesReplies) {
  // The number cases turn on the parsed type, not on the mathematical value. 1e2 is whole but has
  // an exponent, so it is a floating point number and is refused as 100.0. 18446744073709551616 is
  // one past the u64 maximum, so the parser falls back to a double and the message shows
  // 1.8446744073709552e+19. 9223372036854775808 still fits u64 and stays an integer, so for i64 it
  // is an invalid value, not an invalid type.
  const Case cases[] = {
      {"text", command("t", Runs::Now, {"name"}, &echo_text), R"({"name":"x"})", true, R"("x")"},
      {"missing key", command("clipboard_write", Runs::Now, {"text"}, &echo_text), "{}", false,
       R"("invalid args `text` for command `clipboard_write`: command clipboard_write missing required key text")"},
      {"wrong kind", command("t", Runs::Now, {"name"}, &echo_text), R"({"name":5})", false,
       R"("invalid args `name` for command `t`: invalid type: integer `5`, expected a string")"},
      {"null for required text", command("t", Runs::Now, {"name"}, &echo_text),
       R"({"name":null})", false,
       R"("invalid args `name` for command `t`: invalid type: null, expected a string")"},
      {"index zero", command("d", Runs::Now, {"viewIndex"}, &echo_index), R"({"viewIndex":0})",
       true, "0"},
      {"index max", command("d", Runs::Now, {"viewIndex"}, &echo_index),
       R"({"viewIndex":18446744073709551615})", true, "18446744073709551615"},
      {"index negative", command("d", Runs::Now, {"viewIndex"}, &echo_index),
       R"({"viewIndex":-1})", false,
       R"("invalid args `viewIndex` for command `d`: invalid value: integer `-1`, expected u64")"},
      {"index fraction", command("d", Runs::Now, {"viewIndex"}, &echo_index),
       R"({"viewIndex":1.5})", false,
       R"("invalid args `viewIndex` for command `d`: invalid type: floating point `1.5`, expected u64")"},
      {"index exponent", command("d", Runs::Now, {"viewIndex"}, &echo_index),
       R"({"viewIndex":1e2})", false,
       R"("invalid args `viewIndex` for command `d`: invalid type: floating point `100.0`, expected u64")"},
      {"index past u64", command("d", Runs::Now, {"viewIndex"}, &echo_index),
       R"({"viewIndex":18446744073709551616})", false,
       R"("invalid args `viewIndex` for command `d`: invalid type: floating point `1.8446744073709552e+19`, expected u64")"},
      {"integer negative", command("b", Runs::Now, {"uid"}, &echo_integer), R"({"uid":-7})", true,
       "-7"},
      {"integer past i64", command("b", Runs::Now, {"uid"}, &echo_integer),
       R"({"uid":9223372036854775808})", false,
       R"("invalid args `uid` for command `b`: invalid value: integer `9223372036854775808`, expected i64")"},
      {"integer fraction", command("b", Runs::Now, {"uid"}, &echo_integer), R"({"uid":2.0})",
       false, R"("invalid args `uid` for command `b`: invalid type: floating point `2.0`, expected i64")"},
      {"JSON value accepts null", command("h", Runs::Now, {"changes"}, &echo_value),
       R"({"changes":null})", true, R"({"got":null})"},
      {"JSON value is required", command("h", Runs::Now, {"changes"}, &echo_value), "{}", false,
       R"("invalid args `changes` for command `h`: command h missing required key changes")"},
      {"optional absent and null", command("g", Runs::Now, {"orderReference", "detailsMode", "lang"}, &echo_options),
       R"({"orderReference":"RN1","detailsMode":null})", true,
       R"({"details":"absent","lang":"absent","ref":"RN1"})"},
      {"optional present", command("g", Runs::Now, {"orderReference", "detailsMode", "lang"}, &echo_options),
       R"({"orderReference":"RN1","detailsMode":true,"lang":"de","extra":1})", true,
       R"({"details":true,"lang":"de","ref":"RN1"})"},
      {"optional mistyped", command("g", Runs::Now, {"orderReference", "detailsMode", "lang"}, &echo_options),
       R"({"orderReference":"RN1","detailsMode":"yes"})", false,
       R"("invalid args `detailsMode` for command `g`: invalid type: string \"yes\", expected a boolean")"},
      {"first failure wins", command("g", Runs::Now, {"orderReference", "detailsMode", "lang"}, &echo_options),
       R"({"detailsMode":"yes"})", false,
       R"("invalid args `orderReference` for command `g`: command g missing required key orderReference")"},
      {"body error is the rejection text", command("f", Runs::Now, {"x"}, &failing_body),
       R"({"x":"a"})", false, R"("disk full")"},
      {"no result answers null", command("n", Runs::Now, {"flag"}, &nothing), R"({"flag":false})",
       true, "null"},
      // Answers are ASCII text: every other character of every UTF-8 length is escaped.
      {"answer in ASCII", command("t", Runs::Now, {"name"}, &echo_text),
       "{\"name\":\"A\u00dc\u20ac\U0001F600\x7f\"}", true, R"("A\u00dc\u20ac\ud83d\ude00\u007f")"},
      {"value in ASCII", command("h", Runs::Now, {"changes"}, &echo_value),
       "{\"changes\":{\"\u00e9\":[\"\u4e2d\"]}}", true, R"({"got":{"\u00e9":["\u4e2d"]}})"},
      {"rejection in ASCII", command("d", Runs::Now, {"viewIndex"}, &echo_index),
       "{\"viewIndex\":\"\u00e9\"}", false,
       R"("invalid args `viewIndex` for command `d`: invalid type: string \"\u00e9\", expected u64")"},
  };
  AppHandle app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer answer = c.row.body(app, CallArgs{Json::parse(c.args)});
    EXPECT_EQ(answer.ok, c.ok);
    // Compared as text, so key order and escaping count too. Object keys come out sorted:
    // echo_options builds ref first, yet the expected text starts with details.
    EXPECT_EQ(answer.json, c.json);
  }
}

// The payload kind is reported ahead of missing keys: the object is empty, but with the bytes flag
// set the message blames the payload and not the absent orderReference.
TEST(Dispatcher, BytesPayloadIsRejectedForOptionalArgumentsToo) {
  AppHandle app;
  const Command row = command("g", Runs::Now, {"orderReference", "detailsMode", "lang"}, &echo_options);
  const Answer answer = row.body(app, CallArgs{Json::object(), true});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            R"("invalid args `orderReference` for command `g`: command g expected a value for key orderReference but the IPC call used a bytes payload")");
}

// The two entry points treat an unknown name differently. dispatch_command returns false and
// leaves the reply callback uncalled, so answering is left to its caller; invoke_command turns the
// same case into a failed Answer.
TEST(Dispatcher, UnknownNamesAreNotHandled) {
  AppHandle app;
  // Lookup is case-sensitive: greet and app_version are in the table, but Greet and APP_VERSION do
  // not match them.
  for (const char* name : {"no_such_command", "Greet", "APP_VERSION", ""}) {
    SCOPED_TRACE(name);
    bool replied = false;
    EXPECT_FALSE(dispatch_command(app, name, CallArgs{}, [&](Answer) { replied = true; }));
    EXPECT_FALSE(replied);
    const Answer answer = invoke_command(app, name, Json::object());
    EXPECT_FALSE(answer.ok);
    // The json member holds JSON text, so the message is expected with its surrounding quotes.
    EXPECT_EQ(answer.json, fmt::format("\"Command {} not found\"", name));
  }
}

// Runs real table entries by name, so lookup, argument reading and the bodies are covered
// together. The version is matched in full and has to change here along with the value app_version
// returns.
TEST(Dispatcher, TableCommands) {
  AppHandle app;
  EXPECT_EQ(invoke_command(app, "app_version", Json::object()).json, R"("v1.5.0")");
  const Answer greeting = invoke_command(app, "greet", Json{{"name", "Ada"}});
  EXPECT_TRUE(greeting.ok);
  // Only the name is searched for, so the greeting can be reworded without touching this test.
  EXPECT_NE(greeting.json.find("Ada"), std::string::npos);
  EXPECT_EQ(invoke_command(app, "greet", Json::object()).json,
            R"("invalid args `name` for command `greet`: command greet missing required key name")");
}

// The command interface the pages program against: every name, where it runs and its arguments
// (key and type) in reading order. update_perform also takes the version the page offered, so
// that it installs only what the user was shown. The commands that read or rewrite the history
// run off the window's thread, answering in call order.
TEST(Dispatcher, CommandInterface) {
  using Args = std::vector<std::string>;
  // Argument lists are vectors, so swapping two arguments of a command fails, while the order of
  // rows in the table is ignored. The word optional is part of the compared text, so making
  // maxRetries required would fail here.
  const std::map<std::string, std::pair<Runs, Args>> expected{
      {"greet", {Runs::Now, {"name: text"}}},
      {"app_version", {Runs::Now, {}}},
      {"settings_get", {Runs::Now, {}}},
      {"settings_set", {Runs::Now, {"key: text", "value: JSON value"}}},
      {"settings_delete", {Runs::Now, {"key: text"}}},
      {"settings_list_themes", {Runs::Now, {}}},
      {"settings_list_languages", {Runs::Now, {}}},
      {"locale_get_language", {Runs::Now, {}}},
      {"locale_get_translations", {Runs::Now, {"lang: optional text"}}},
      {"network_status", {Runs::Now, {}}},
      {"auth_is_token_valid", {Runs::Now, {"accessToken: text"}}},
      {"auth_get_saved_tokens", {Runs::Now, {}}},
      {"tokens_delete", {Runs::Task, {}}},
      {"auth_build_url", {Runs::Task, {}}},
      {"auth_exchange_code",
       {Runs::Task, {"authCode: text", "codeVerifier: text", "save: boolean"}}},
      {"auth_refresh_token", {Runs::Task, {"refreshToken: text", "save: boolean"}}},
      {"auth_start_in_app", {Runs::Task, {}}},
      {"history_append", {Runs::InOrder, {"changes: JSON value"}}},
      {"history_get_by_order",
       {Runs::InOrder,
        {"orderReference: text", "detailsMode: optional boolean", "shareMode: optional boolean",
         "allKeysMode: optional boolean"}}},
      {"history_delete_entry",
       {Runs::InOrder,
        {"orderReference: text", "viewIndex: index", "detailsMode: optional boolean",
         "allKeysMode: optional boolean"}}},
      {"history_add_manual_entry",
       {Runs::InOrder, {"orderReference: text", "date: text", "text: text"}}},
      {"history_list_backups", {Runs::Now, {}}},
      {"history_backup_status", {Runs::Now, {}}},
      {"history_restore_backup", {Runs::InOrder, {"backupDir: text"}}},
      {"timeline_from_order", {Runs::InOrder, {"orderReference: text", "detailedOrder: JSON value"}}},
      {"order_derived_state_from_order",
       {Runs::InOrder, {"orderReference: text", "detailedOrder: JSON value"}}},
      {"share_generate",
       {Runs::Now,
        {"detailedOrder: optional JSON value", "orders: optional JSON value",
         "lang: optional text", "orderReference: optional text"}}},
      {"clipboard_write", {Runs::Now, {"text: text"}}},
      {"orders_fetch",
       {Runs::Task,
        {"accessToken: text", "save: boolean", "maxRetries: optional index",
         "writeHistory: optional boolean"}}},
      {"orders_get_cached", {Runs::Now, {}}},
      {"bootstrap", {Runs::Task, {}}},
      {"update_check_manifest", {Runs::Task, {}}},
      {"update_perform", {Runs::Task, {"latest: text"}}},
      {"telemetry_get_status", {Runs::Now, {}}},
      {"telemetry_set_consent", {Runs::Now, {"consent: boolean"}}},
      {"telemetry_should_prompt", {Runs::Now, {}}},
      {"telemetry_track_usage", {Runs::Task, {"orders: JSON value", "params: optional JSON value"}}},
      {"banners_list", {Runs::Now, {}}},
      {"banners_get_active", {Runs::Now, {}}},
      {"banners_mark_dismissed", {Runs::Now, {"uid: integer"}}},
      {"banner_mark_seen", {Runs::Now, {"uid: integer"}}},
      {"banner_mark_clicked", {Runs::Task, {"uid: integer"}}},
      {"banner_fetch_update", {Runs::Task, {}}},
      {"external_open", {Runs::Task, {"url: text"}}},
      {"storage_private_status", {Runs::Now, {}}},
      {"storage_open_private_dir", {Runs::Now, {}}},
      {"storage_import_private_data",
       {Runs::InOrder, {"sourceDir: text", "overwrite: optional boolean"}}},
      {"storage_preview_private_dir", {Runs::Now, {"sourceDir: text"}}},
      {"storage_pick_install_dir", {Runs::Task, {"defaultPath: optional text"}}},
  };
  // A std::map silently drops a repeated key, so a row entered twice under one name would vanish;
  // the fixed count catches that. A new command needs both a row above and a higher number here.
  ASSERT_EQ(expected.size(), 49u);
  std::map<std::string, std::pair<Runs, Args>> actual;
  // A later row overwrites an earlier one of the same name, so this comparison can't see
  // duplicates; TableNamesAreUnique looks for those.
  for (const Command& c : command_table()) actual[c.name] = {c.runs, c.arguments};
  EXPECT_EQ(actual, expected);
}

TEST(Dispatcher, TableNamesAreUnique) {
  std::set<std::string> names;
  // The second member is false when the name was already in the set, and the failure then prints
  // that name.
  for (const Command& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
}

}  // namespace
}  // namespace velk
