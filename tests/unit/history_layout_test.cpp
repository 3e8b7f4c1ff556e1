// Saves that follow the file's layout: a change of a few orders writes what a change of the whole
// history would, the pieces of the text and the scan agree, and only the text the layout was read
// from is copied.
#include "commands/history_layout.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "commands/history.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"
#include "util/crypto.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::fresh_app_paths;
using test::read_file;
using test::TempDir;
using test::write_file;

// The text must be valid JSON: the result is dereferenced without a check.
Json parse(const std::string& text) { return *parse_json(text); }

// A change reads only the orders it touches; what it writes must be what a change of the whole
// history would write, whether the file could be read a list at a time or not.
TEST(HistoryLayout, AChangeOfSomeOrdersWritesWhatAChangeOfTheWholeWould) {
  const AppPaths& paths = fresh_app_paths();
  const Json start = parse(R"({
    "RN1": [{"changes": [{"key": "order.vin", "value": "V1"}], "timestamp": "2024-01-01"},
            {"changes": [{"key": "order.x", "value": 1}], "timestamp": "2024-01-02"}],
    "RN2": [{"changes": [{"key": "order.y", "value": 2}], "timestamp": "2024-01-03"}]})");
  Json expected = start;
  const Json added = parse(R"({"changes": [{"key": "manual.note", "value": "n"}], "timestamp": "2024-02-01"})");
  // RN1 gets both kinds of change, an added snapshot and an edit of an old one; RN3 is new, and
  // RN2 stays untouched to show what happens to unchanged orders.
  expected["RN1"].push_back(added);
  expected["RN1"][0]["changes"][0]["hidden"] = true;
  expected["RN3"] = Json::array({added});
  // The last two files are made by dropping the opening brace of the compact text and putting
  // another member in front. The expected history is the same for all three: the member X, which
  // holds no list, is gone after the save, and of the two RN2 members the later one counts. That
  // repeated name leaves the file without a layout, so everything is written anew in pretty form.
  const struct {
    const char* label;
    std::string file;
    bool pretty;  // else the unchanged orders keep the file's own form
  } cases[] = {
      {"laid out", pretty_json(start), true},
      {"a member that holds no list", R"({"X": 5, )" + compact_json(start).substr(1), false},
      {"a name given twice (no layout)", R"({"RN2": [], )" + compact_json(start).substr(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_history_file(paths.history_path, c.file);
    (void)load_order_history("RN1");
    ASSERT_TRUE(update_history(
        [&](HistoryDraft& history) -> Result<bool> {
          // Appended to first, then read whole: the earlier snapshots are read then.
          history.append("RN1", added);
          // Three is the two snapshots from the file plus the one appended above, so the lookup
          // must join the stored list with the pending addition.
          Json* list = history.find("RN1");
          if (!list || list->size() != 3) return fail("RN1 is not read whole");
          (*list)[0]["changes"][0]["hidden"] = true;
          // The list was edited through a plain pointer, so the draft has to be told which
          // snapshot changed, here the one at index 0.
          history.changed("RN1", 0);
          history.append("RN3", added);
          // Looking up an unknown reference must give null and not create an order, or RN9 would
          // turn up in the saved file.
          if (history.find("RN9")) return fail("an order the history lacks was found");
          return true;
        },
        BackupIfGrowing::No));
    // The file is compared first as raw bytes, then through the loaders for the whole history and
    // for single orders, so a wrong layout kept after the save would show in what they return.
    const std::string file = read_file(paths.history_path);
    EXPECT_EQ(parse(file), expected);
    if (c.pretty) {
      EXPECT_EQ(file, pretty_json(expected));
    }
    EXPECT_EQ(*load_history(), expected);
    EXPECT_EQ(*load_order_history("RN1").snapshots, expected["RN1"]);
    EXPECT_EQ(*load_order_history("RN2").snapshots, expected["RN2"]);
  }
}

// The stamp of a file can stay the same across a change (a clock that has not ticked): a save
// still copies nothing out of a text other than the one its layout was read from.
TEST(HistoryLayout, ASaveCopiesPiecesOnlyOfTheTextItsLayoutWasReadFrom) {
  const Json start = parse(R"({
    "RN1": [{"changes": [{"key": "order.vin", "value": "V1"}], "timestamp": "2024-01-01"},
            {"changes": [{"key": "order.x", "value": "X"}], "timestamp": "2024-01-02"}],
    "RN2": [{"changes": [{"key": "order.y", "value": "Y"}], "timestamp": "2024-01-03"}]})");
  // Moves RN1's second snapshot to the head of RN2. The copy has to be made before the erase,
  // which removes its source.
  Json moved = start;
  moved["RN2"].insert(moved["RN2"].begin(), moved["RN1"][1]);
  moved["RN1"].erase(1);
  const std::string start_text = pretty_json(start);
  // Both texts have the same length, so the file's size cannot give the difference away; only the
  // content can.
  ASSERT_EQ(pretty_json(moved).size(), start_text.size());
  const Json note = parse(R"({"changes": [{"key": "manual.note", "value": "n"}], "timestamp": "2024-06-01"})");
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the file holds another text" : "the file holds the text read");
    TempDir dir;
    const fs::path source = dir / "source.json";
    const fs::path target = dir / "history.json";
    write_file(source, changed ? pretty_json(moved) : start_text);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The layout comes from start_text but carries the stamp of the open file. When the file holds
    // the moved text, stamp and size agree with it while the byte ranges point at other content.
    const auto layout = scan_history_layout(start_text, *file_stamp(fd));
    ASSERT_TRUE(layout);
    HistoryOrders orders;
    // RN2 has one snapshot in the file, and the draft carries only the note. The 1 here and in the
    // edits puts the note at index 1, behind the stored snapshot, whose bytes are copied from the
    // source.
    orders.emplace("RN2", OrderDraft{Json::array({note}), 1});
    const HistoryEdits edits{{"RN2", 1}};
    auto text = history_text(orders, &*layout, &edits);
    ASSERT_TRUE(text) << text.error();
    auto staged = stage_history_text(target, *text, &*layout, fd);
    ::close(fd);
    // Staging must fail as a whole, and the listing shows that it leaves neither a target nor a
    // temporary file behind.
    if (changed) {
      EXPECT_FALSE(staged);
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{"source.json"});
      continue;
    }
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->commit());
    Json expected = start;
    expected["RN2"].push_back(note);
    EXPECT_EQ(read_file(target), pretty_json(expected));
    // The layout that goes with the text must carry the digest of the file just written, since a
    // later save relies on it to recognise the text it copies from.
    EXPECT_EQ(text->layout.digest, sha256(read_file(target)));
  }
}

TEST(HistoryLayout, PiecesMakeThePrettyTextAndTheScanFindsThem) {
  // The last history is built to mislead a scan that merely counts brackets and quotes: the
  // order's name has an escaped quote and backslash, a string value contains "]}", and some list
  // elements are not objects at all.
  const char* const histories[] = {
      "{}",
      R"({"RN1": []})",
      R"({"RN1": [], "RN2": [{"changes": [], "timestamp": ""}]})",
      R"({"R\"N\\1": [{"changes": [{"key": "a.b", "value": {"x": [1, 2.5, -3, null, true]},
          "old_value": "t\u00e9xt \"q\" \\ \n \u0001 ]}"}], "timestamp": "2024-05-01"}, 7, "s", [[]]],
         "RN2": [{}]})",
  };
  for (const char* text : histories) {
    SCOPED_TRACE(text);
    const Json history = parse(text);
    auto pieces = history_text(history);
    ASSERT_TRUE(pieces) << pieces.error();
    std::string joined;
    // No source file is involved in this form of the call, so each piece holds its own text and
    // joining them must give the entire file.
    for (const FilePiece& piece : pieces->pieces) joined += piece.text;
    const std::string pretty = pretty_json(history);
    EXPECT_EQ(joined, pretty);
    EXPECT_EQ(pieces->size, pretty.size());
    // The scan works on the text alone, so an empty stamp will do here.
    const auto scanned = scan_history_layout(pretty, FileStamp{});
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->orders.size(), history.size());
    for (const auto& [reference, list] : history.items()) {
      // The layout noted while writing and the one found by scanning must both give the right
      // ranges. as_const gives the two pointers one type, which the braced list needs.
      for (const HistoryLayout* layout : {&std::as_const(pieces->layout), &*scanned}) {
        const HistoryLayout::Order& order = layout->orders.at(reference);
        // A range's end lies one past its last byte. The lists sit at an indent of 2 and their
        // snapshots at 4, so the expected text is made at that depth to match byte for byte.
        EXPECT_EQ(pretty.substr(order.list.begin, order.list.end - order.list.begin),
                  pretty_json_at(list, 2));
        ASSERT_EQ(order.snapshots.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          const ByteRange& range = order.snapshots[i];
          EXPECT_EQ(pretty.substr(range.begin, range.end - range.begin),
                    pretty_json_at(list[i], 4));
        }
      }
    }
  }
  // A repeated reference cannot be mapped to one range, and an array at the top has no references,
  // so neither gets a layout.
  EXPECT_FALSE(scan_history_layout(R"({"RN1": [], "RN1": []})", FileStamp{}));
  EXPECT_FALSE(scan_history_layout("[]", FileStamp{}));
}

TEST(HistoryLayout, SavesRewriteOnlyWhatChangedAndReadBackTheSame) {
  // A file laid out by someone else: its unchanged orders and snapshots keep their bytes.
  for (const bool pretty_file : {true, false}) {
    SCOPED_TRACE(pretty_file ? "pretty file" : "compact file");
    const AppPaths& paths = fresh_app_paths();
    const Json start = parse(R"({
      "RN1": [{"changes": [{"key": "order.vin", "operation": "added", "value": "V1"}], "timestamp": "2024-01-01"},
              {"changes": [{"key": "order.x", "operation": "added", "value": 1}], "timestamp": "2024-01-02"}],
      "RN2": [{"changes": [{"key": "order.y", "operation": "added", "value": [1, {"z": "w"}]}], "timestamp": "2024-01-03"}],
      "RN3": []})");
    // No step below edits RN2, so its compact bytes must survive every save of the compact file.
    const std::string compact_rn2 = compact_json(start.at("RN2"));
    test::write_history_file(paths.history_path,
                             pretty_file ? pretty_json(start) : compact_json(start));
    Json expected = start;
    // Holds expected by reference, so each call compares the file with the changes made up to that
    // step.
    const auto check = [&](const char* step) {
      SCOPED_TRACE(step);
      const std::string file = read_file(paths.history_path);
      EXPECT_EQ(parse(file), expected);
      if (pretty_file) {
        EXPECT_EQ(file, pretty_json(expected));
      } else {
        EXPECT_NE(file.find(compact_rn2), std::string::npos);  // untouched
      }
      EXPECT_EQ(*load_history(), expected);
    };
    (void)load_history();
    // The part of the key before the first dot names the order and the rest is stored as the
    // change's key: "RN1.order.vin" becomes "order.vin" under RN1. RN4 is not in the file yet and
    // gets a list of its own.
    ASSERT_TRUE(append_history_changes(
        parse(R"([{"key": "RN1.order.vin", "operation": "changed", "value": "V2", "old_value": "V1"},
                  {"key": "RN4.order.vin", "operation": "added", "value": "V4"}])")));
    const Json today = today_local_date();
    expected["RN1"].push_back(parse(R"({"changes": [{"key": "order.vin", "operation": "changed",
        "value": "V2", "old_value": "V1"}]})"));
    // The changes carry no date; the append stamps the new snapshot with the local day.
    expected["RN1"].back()["timestamp"] = today;
    expected["RN4"] = Json::array({parse(R"({"changes": [{"key": "order.vin", "operation": "added",
        "value": "V4"}]})")});
    expected["RN4"][0]["timestamp"] = today;
    check("append");
    // RN3 starts as an empty list, so this covers adding a first snapshot to an order already in
    // the file.
    ASSERT_TRUE(history_add_manual_entry("RN3", "2024-06-01", "note"));
    expected["RN3"].push_back(parse(R"({"changes": [{"key": "manual.note", "old_value": null,
        "operation": "added", "value": "note"}], "timestamp": "2024-06-01"})"));
    check("manual entry");
    // Deleting only marks the change as hidden, and the snapshot stays. Each RN1 snapshot holds a
    // single change, so entry 1 is the change in snapshot 1, between two that must stay as they
    // are.
    ASSERT_TRUE(history_delete_entry("RN1", 1, true, true));
    expected["RN1"][1]["changes"][0]["hidden"] = true;
    check("hidden entry");
    // Now the edit is at the very start of the list, with no earlier snapshot before it, and the
    // mark set in the previous step must still be there.
    ASSERT_TRUE(history_delete_entry("RN1", 0, true, true));
    expected["RN1"][0]["changes"][0]["hidden"] = true;
    check("first entry hidden");
  }
}

}  // namespace
}  // namespace velk
