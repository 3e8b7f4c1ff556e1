#pragma once
// Where each order's list of snapshots, and each snapshot, sits in the history file's text, so a
// save rewrites only what changed: a refresh adds a snapshot or two to a file that holds years of
// them, and everything before those is copied from the file as it is.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_stamp.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace velk {

// A byte range of a file: [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The layout of one history file.
struct HistoryLayout {
  struct Order {
    ByteRange list;                  // the order's value, "[" to "]"
    std::vector<ByteRange> snapshots;  // each element of the list
    bool array = true;               // false for a member that holds no list (read as no order)
  };
  FileStamp file;      // the file it describes
  std::string digest;  // the SHA-256 of that file's text
  std::map<std::string, Order, std::less<>> orders;
};

// The largest history file the program writes. It is also the most an import of the private
// files reads, so whatever the program wrote can be imported again after a reinstall.
inline constexpr std::uint64_t kMaxHistoryFileBytes = 64u * 1024 * 1024;

// Orders whose lists changed since the file was written, each with the position of its first
// changed snapshot (the ones before it are as they were; any later ones count as changed).
using HistoryEdits = std::map<std::string, std::size_t, std::less<>>;

// The layout of a history file's text (a JSON object whose members hold arrays); none when the
// text is not an object or names an order twice.
std::optional<HistoryLayout> scan_history_layout(std::string_view text, const FileStamp& file);

// An order's list as a save is to write it: the snapshots from position `base` on, the ones
// before them being those of the file the layout describes (so a refresh that appends to a long
// list never reads it).
struct OrderDraft {
  Json snapshots = Json::array();
  std::size_t base = 0;
  // Snapshots that follow `snapshots`, given as their pretty text where they stand in the file
  // (an element of the list): a refresh writes its changes straight from the values it
  // compared, never making a copy of them.
  std::vector<std::string> formatted = {};
};
// Order reference -> its list, in byte order.
using HistoryOrders = std::map<std::string, OrderDraft, std::less<>>;
// Every list of a whole history (an object of lists), to be formatted all.
HistoryOrders history_orders(const Json& history);

// The text of a history file as pieces to write, and the layout of the file they make. Pieces
// of formatted snapshots are those of the drafts it was made of, which must stay until it is
// written.
struct HistoryText {
  std::deque<std::string> texts;  // owns the text of the pieces
  std::vector<FilePiece> pieces;
  std::uint64_t size = 0;
  HistoryLayout layout;
};

// The pretty file text of a history (what pretty_json gives of the whole of it). Without a
// layout, `orders` is the whole history and all of it is formatted. With the layout of the file
// on disk and the edits made since, the orders of that file missing from `orders`, and the
// unchanged orders and snapshots of it, are ranges of that file; only the rest is formatted, and
// only that is checked against the reader's depth limit.
[[nodiscard]] Result<HistoryText> history_text(const HistoryOrders& orders,
                                               const HistoryLayout* old_layout,
                                               const HistoryEdits* edits);
// The text of a whole history (an object of lists), all of it formatted.
[[nodiscard]] Result<HistoryText> history_text(const Json& history);

// Writes the text to a temporary file beside `path` (owner-only), its ranges copied from
// `source_fd`, the file `old_layout` describes, and gives the new layout the new file's digest.
// A file that no longer holds the text the layout was read from is refused, whatever its stamp
// says: its ranges would be pieces of another text, and the file made of them might not read.
[[nodiscard]] Result<StagedFile> stage_history_text(const std::filesystem::path& path,
                                                    HistoryText& text,
                                                    const HistoryLayout* old_layout,
                                                    int source_fd);

}  // namespace velk
