/*
 * Runs the history commands against real files, in folders that each test gets from
 * fresh_app_paths, and then checks the stored JSON or the rows read back. Calls go in either by
 * command name, through invoke_command or dispatch_command, or straight to functions such as
 * append_history_changes. The stored shape the tests rely on is an object from order reference to
 * a list of snapshots, each with a timestamp and a list of changes. The last tests share one
 * history between threads, and call wait_for_tasks before they look at what background work left
 * behind.
 */
#include "commands/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <filesystem>
#include <thread>

#include "lib.hpp"
#include "runtime.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::backup_count;
using test::fresh_app_paths;
using test::nested;
using test::read_file;

// Dereferences the result unchecked, so the text must be valid JSON. Where a file might be
// refused, read_json_file with an assertion reports the error instead.
Json parse(const std::string& text) { return *parse_json(text); }

// --- commands ---

const char* kTwoSnapshots = R"({"RN1": [
  {"timestamp": "2000-01-01", "changes": [
    {"key": "details.tasks.finalPayment.data.amountDue", "value": 1},
    {"key": "details.orderStatus", "value": "A"}]},
  {"timestamp": "2000-01-02", "changes": [
    {"key": "details.strings.x", "value": 2},
    {"key": "details.orderStatus", "value": "B"}]}
]})";

// A row is addressed by its position among the rows shown in the given mode, not by its place in
// the file. The deletes therefore build on each other: each one hides a row and shifts the index
// of those after it.
TEST(HistoryCommands, DeleteMarksTheNthShownRow) {
  const AppPaths& paths = fresh_app_paths();
  test::write_history_file(paths.history_path, kTwoSnapshots);
  AppHandle app;
  auto del = [&](std::uint64_t index, bool details, bool all) {
    return invoke_command(app, "history_delete_entry",
                          Json{{"orderReference", "RN1"},
                               {"viewIndex", index},
                               {"detailsMode", details},
                               {"allKeysMode", all}});
  };
  // Standard mode: index 0 is the first order status (the amount is not shown).
  ASSERT_EQ(del(0, false, false).json, "null");
  // Deleting keeps the change in the file and only adds a hidden mark. View index 0 lands on
  // changes[1] because the amount before it is skipped in the count.
  Json stored = parse(read_file(paths.history_path));
  EXPECT_EQ(stored["RN1"][0]["changes"][1]["hidden"], true);
  EXPECT_FALSE(stored["RN1"][0]["changes"][0].contains("hidden"));
  // The same index again hides the next shown row.
  ASSERT_EQ(del(0, false, false).json, "null");
  stored = parse(read_file(paths.history_path));
  EXPECT_EQ(stored["RN1"][1]["changes"][1]["hidden"], true);
  // All mode counts the ignored change too.
  ASSERT_EQ(del(1, true, true).json, "null");
  // Two rows are still shown in this mode, the amount at 0 and details.strings.x at 1, so index 1
  // hits the second snapshot's first change.
  stored = parse(read_file(paths.history_path));
  EXPECT_EQ(stored["RN1"][1]["changes"][0]["hidden"], true);

  // Kept as raw text, so the comparison below shows that a delete which finds nothing leaves the
  // file's bytes as they were.
  const std::string before = read_file(paths.history_path);
  // Only the amount is left, at index 0, so the same call now points past the end.
  EXPECT_EQ(del(1, true, true).json, R"("No matching history entry found.")");
  EXPECT_EQ(
      invoke_command(app, "history_delete_entry", Json{{"orderReference", "RN2"}, {"viewIndex", 0}})
          .json,
      R"("No matching history entry found.")");
  EXPECT_EQ(read_file(paths.history_path), before);
  // The stored change has neither an operation nor an old value: the row gives the first as an
  // empty text and leaves the second out.
  EXPECT_EQ(
      compact_json(history_get_by_order("RN1", true, false, true)),
      R"([{"operation":"","key":"details.tasks.finalPayment.data.amountDue","value":1,"timestamp":"2000-01-01","ignored":false}])");
}

TEST(HistoryCommands, ManualEntries) {
  const AppPaths& paths = fresh_app_paths();
  AppHandle app;
  auto add = [&](const char* date, const char* text) {
    return invoke_command(app, "history_add_manual_entry",
                          Json{{"orderReference", "RN1"}, {"date", date}, {"text", text}});
  };
  // Text of nothing but blanks and tabs is refused before anything is written, so no history file
  // appears.
  EXPECT_EQ(add("2024-05-01", " \t ").json, R"("Manual entry text is empty.")");
  EXPECT_FALSE(fs::exists(paths.history_path));
  // A blank date becomes today's local date, and the text is stored without its outer blanks.
  EXPECT_EQ(add("   ", "  first note  ").json, "null");
  EXPECT_EQ(add("01.05.2024", "second").json, "null");
  const Json stored = parse(read_file(paths.history_path));
  // Members of a stored object come out sorted by name, so "changes" precedes "timestamp" here,
  // while the row checked further down has its own fixed member order.
  EXPECT_EQ(
      compact_json(stored["RN1"][0]),
      R"({"changes":[{"key":"manual.note","old_value":null,"operation":"added","value":"first note"}],"timestamp":")" +
          today_local_date() + R"("})");
  // A date that is given is stored as typed, with no change to its format.
  EXPECT_EQ(stored["RN1"][1]["timestamp"], "01.05.2024");
  // The stored key manual.note is shown to the reader as "Manual note".
  EXPECT_EQ(
      compact_json(history_get_by_order("RN1", {}, {}, {})[1]),
      R"({"operation":"added","key":"Manual note","value":"second","old_value":null,"timestamp":"01.05.2024","ignored":false})");
}

TEST(HistoryCommands, AppendGroupsPerOrderUnderToday) {
  const AppPaths& paths = fresh_app_paths();
  AppHandle app;
  // Input that is no list, an empty list, and a change whose key names no order all count as
  // success with nothing to do, and must not create a file.
  for (const char* nothing :
       {R"({"a":1})", R"("text")", "[]", "null", R"([{"key":"order.vin"}])"}) {
    EXPECT_EQ(invoke_command(app, "history_append", Json{{"changes", parse(nothing)}}).json,
              "null");
    EXPECT_FALSE(fs::exists(paths.history_path)) << nothing;
  }
  // Changes that name no order still load the history first, so a legacy file is converted.
  test::write_history_file(paths.history_path,
                           R"([{"timestamp": "2024-01-02", "changes": [{"key": "RN5.x"}]}])");
  ASSERT_TRUE(append_history_changes(parse(R"([{"key":"order.vin"}])")));
  EXPECT_TRUE(parse(read_file(paths.history_path)).contains("RN5"));
  // Clears what the conversion left, so the backup count at the end covers only the two appends.
  fs::remove(paths.history_path);
  fs::remove_all(paths.data_dir / "backups");
  // An order is named either by the first part of the key or by order_reference. RN1's two changes
  // are apart in the list, yet must end up in one snapshot.
  const Json changes = parse(R"([
    {"operation":"changed","key":"RN1.details.orderStatus","value":"B","old_value":"A"},
    {"operation":"added","key":"details.tasks.scheduling.deliveryWindowDisplay","value":"May","order_reference":"RN2"},
    {"operation":"removed","key":"RN1.order.vin","old_value":"V"}])");
  ASSERT_TRUE(append_history_changes(changes));
  // The same changes again on the same day make a second snapshot; they are neither merged nor
  // dropped as duplicates.
  ASSERT_TRUE(append_history_changes(changes));
  const Json stored = parse(read_file(paths.history_path));
  ASSERT_EQ(stored["RN1"].size(), 2u);
  EXPECT_EQ(stored["RN1"][1]["timestamp"], today_local_date());
  // The "RN1." prefix is gone from the keys, since the order is already the member name, and the
  // removed change gets no "value" member.
  EXPECT_EQ(
      compact_json(stored["RN1"][0]["changes"]),
      R"([{"key":"details.orderStatus","old_value":"A","operation":"changed","value":"B"},{"key":"order.vin","old_value":"V","operation":"removed"}])");
  EXPECT_EQ(stored["RN2"][0]["changes"][0]["key"],
            "details.tasks.scheduling.deliveryWindowDisplay");
  EXPECT_EQ(backup_count(paths), 1u);  // the second append grew an existing file
}

TEST(HistoryCommands, AppendNeverFailsOnAValuesDepth) {
  // What the file has room for is stored as it is; a deeper value as its compact text.
  const struct {
    const char* name;
    std::size_t depth;
    bool as_text;
  } cases[] = {
      {"deepest value", kHistoryValueDepth, false},
      {"one level deeper", kHistoryValueDepth + 1, true},
      {"deepest the command reads", kMaxJsonDepth - 3, true},
  };
  // A value sits under three levels in the command's arguments (object, list, change) but under
  // five in the file (object, order's list, snapshot, list of changes, change). With a limit of
  // 128 levels, the deepest value the command can take has 125, which would make 130 in the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppPaths& paths = fresh_app_paths();
    AppHandle app;
    const Json value = nested(c.depth);
    const Json changes = Json::array({Json{{"key", "RN1.order.deep"},
                                           {"operation", "changed"},
                                           {"old_value", value},
                                           {"value", value}}});
    EXPECT_EQ(invoke_command(app, "history_append", Json{{"changes", changes}}).json, "null");
    const Json expected = c.as_text ? Json(compact_json(value)) : value;
    // The note added at the end of the first round makes the file be read and written again, so
    // the second round checks that the deep value survives this.
    for (int round = 0; round < 2; ++round) {
      auto file = read_json_file(paths.history_path);
      ASSERT_TRUE(file) << file.error();
      // Index 0 remains the appended snapshot, because the notes are added behind it.
      const Json& change = file->at("RN1")[0].at("changes")[0];
      EXPECT_EQ(change.at("value"), expected);
      EXPECT_EQ(change.at("old_value"), expected);
      // The history stays writable.
      ASSERT_TRUE(history_add_manual_entry("RN1", "", "note"));
    }
  }
}

TEST(HistoryCommands, MissingPrivateFolderIsRecreatedOwnerOnly) {
  const AppPaths& paths = fresh_app_paths();
  fs::remove_all(paths.private_dir);
  ASSERT_TRUE(history_add_manual_entry("RN1", "", "note"));
  // Compares the whole mode, so a single group or other bit would fail the test.
  EXPECT_EQ(fs::status(paths.private_dir).permissions(), fs::perms::owner_all);
}

TEST(HistoryCommands, WriteFailureIsTheCommandsError) {
  const AppPaths& paths = fresh_app_paths();
  fs::create_directories(paths.history_path);  // a folder where the file should be
  const auto added = history_add_manual_entry("RN1", "", "note");
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  // This only succeeds on an empty folder, so it also shows that the failed write left nothing
  // inside.
  fs::remove(paths.history_path);
}

// Both threads read, change and write the same file. If either saved a copy loaded before the
// other's write, that write would be lost and one of the two counts at the end would fall short.
TEST(HistoryCommands, AppendOnAWorkerAndHidingOnTheMainThreadBothSurvive) {
  const AppPaths& paths = fresh_app_paths();
  Json seed = Json::object();
  for (int i = 0; i < 200; ++i) {
    // One change per snapshot, and 200 snapshots for 40 deletes, so index 0 finds a row every
    // time.
    seed["RN1"].push_back(
        Json{{"timestamp", "2000-01-01"},
             {"changes", Json::array({Json{{"key", "details.orderStatus"}, {"value", i}}})}});
  }
  ASSERT_TRUE(save_history(seed, BackupIfGrowing::No));

  constexpr int kAppends = 40;
  // The worker only notes a failure here; the main thread checks it once the task is done.
  std::atomic<bool> append_failed{false};
  spawn_task([&] {
    for (int i = 0; i < kAppends; ++i) {
      const Json change = Json::array({Json{{"key", "RN2.details.orderStatus"}, {"value", i}}});
      if (!append_history_changes(change)) append_failed = true;
    }
  });
  AppHandle app;
  for (int i = 0; i < kAppends; ++i) {
    // Standard mode: index 0 is always the first change of RN1 not yet hidden.
    ASSERT_EQ(invoke_command(app, "history_delete_entry",
                             Json{{"orderReference", "RN1"}, {"viewIndex", 0}})
                  .json,
              "null");
  }
  // Without this wait the file could be read before the last append is in it.
  wait_for_tasks();
  EXPECT_FALSE(append_failed);
  const Json stored = parse(read_file(paths.history_path));
  EXPECT_EQ(stored["RN2"].size(), static_cast<std::size_t>(kAppends));
  int hidden = 0;
  // Adds one for each hidden change. Exactly 40 means that every delete hid a different row and no
  // append brought one back.
  for (const Json& snapshot : stored["RN1"]) hidden += snapshot["changes"][0].contains("hidden");
  EXPECT_EQ(hidden, kAppends);
}

// A history of years takes long to read and to write. The commands that do either never hold
// the thread that delivers the call (the window's): while another task holds the history, each
// call returns at once and answers once the history is free again.
TEST(HistoryCommands, NeverHoldTheCallingThreadWhileTheHistoryIsBusy) {
  const AppPaths& paths = fresh_app_paths();
  ASSERT_TRUE(save_history(
      parse(R"({"RN1": [{"timestamp": "2024-01-02", "changes": [
                  {"key": "details.orderStatus", "operation": "changed", "value": "BOOKED"}]}]})"),
      BackupIfGrowing::No));
  const Json order = parse(R"({"order": {"referenceNumber": "RN1", "vin": "V1"}, "details": {}})");
  struct Call {
    const char* name;
    Json args;
  };
  // The calls share one history and run in this order. Only the arrival of an answer is checked,
  // not its content, so restoring from a folder that was never made will do.
  const Call calls[] = {
      {"history_get_by_order", Json{{"orderReference", "RN1"}}},
      {"timeline_from_order", Json{{"orderReference", "RN1"}, {"detailedOrder", order}}},
      {"order_derived_state_from_order", Json{{"orderReference", "RN1"}, {"detailedOrder", order}}},
      {"history_add_manual_entry",
       Json{{"orderReference", "RN1"}, {"date", "2024-02-03"}, {"text", "note"}}},
      {"history_delete_entry", Json{{"orderReference", "RN1"}, {"viewIndex", 0}}},
      {"history_append",
       Json{{"changes", Json::array({Json{{"key", "RN1.details.orderStatus"}, {"value", "X"}}})}}},
      {"history_restore_backup", Json{{"backupDir", (paths.data_dir / "backups" / "none").string()}}},
  };
  AppHandle app;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    std::promise<void> held;
    std::promise<void> release;
    std::atomic<bool> let_go{false};
    // Occupies the history from a second thread: the callback runs inside update_history and stays
    // there until released.
    std::thread holder([&] {
      (void)update_history(
          [&](HistoryDraft&) -> Result<bool> {
            held.set_value();
            // Bounded, so that a call that does wait for the history fails instead of hanging.
            (void)release.get_future().wait_for(std::chrono::seconds(5));
            // Set just before the callback ends. The release comes only after the check below, so
            // a true value there means the dispatch lasted until the five seconds ran out.
            let_go = true;
            return false;
          },
          BackupIfGrowing::No);
    });
    // Dispatching before the holder is inside its callback would prove nothing.
    held.get_future().wait();
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    ASSERT_TRUE(dispatch_command(app, call.name, CallArgs{call.args},
                                 [&answered](Answer a) { answered.set_value(std::move(a)); }));
    // An expectation rather than an assertion, so that the holder is still released and joined
    // after a failure.
    EXPECT_FALSE(let_go) << "the call waited for the history on the calling thread";
    release.set_value();
    holder.join();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  wait_for_tasks();
}

// The page reads the history after it has changed it (a manual entry, then the rows): answers
// come back in the order of the calls, as when the calls ran on the window's thread.
TEST(HistoryCommands, AnswerInTheOrderOfTheCalls) {
  (void)fresh_app_paths();
  ASSERT_TRUE(save_history(Json::object(), BackupIfGrowing::No));
  AppHandle app;
  std::mutex mutex;
  std::vector<std::string> answered;
  auto record = [&](std::string label) {
    // The label is copied because the callback outlives this call of record; the list and its
    // mutex are shared by reference.
    return [&, label](Answer a) {
      std::lock_guard lock(mutex);
      // A failed answer gets a different label, so the final comparison catches failures as well
      // as a wrong order.
      answered.push_back(label + (a.ok ? "" : " failed"));
    };
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    // Nothing waits between the calls, so many can be pending at once and their order is really
    // put to the test.
    ASSERT_TRUE(dispatch_command(
        app, "history_add_manual_entry",
        CallArgs{Json{{"orderReference", "RN1"}, {"date", "2024-02-03"}, {"text", "note " + n}}},
        record("add " + n)));
    ASSERT_TRUE(dispatch_command(app, "history_get_by_order",
                                 CallArgs{Json{{"orderReference", "RN1"}}}, record("read " + n)));
    expected.push_back("add " + n);
    expected.push_back("read " + n);
  }
  wait_for_tasks();
  EXPECT_EQ(answered, expected);
  // Twenty notes with the same order and date remain twenty rows.
  EXPECT_EQ(history_rows_for_order("RN1", false, false, false).size(), 20u);
}

}  // namespace
}  // namespace velk
