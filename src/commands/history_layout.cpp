/*
 * Maps where each order's list and each snapshot sits in a history file's text, and builds a
 * changed history by copying byte ranges of the old file around freshly formatted parts. The
 * layout scan_history_layout returns goes into history_text with the drafts and the edits, and out
 * come pieces plus the layout the new file will have, its offsets taken from the running size
 * before anything is written. stage_history_text then writes those pieces to a staged file. Copied
 * ranges are mere offsets into the old file, so it checks that file's digest and stamp after
 * copying and refuses the save when either has moved.
 */
#include "commands/history_layout.hpp"

#include <algorithm>
#include <cstring>

#include "util/crypto.hpp"
#include "util/file_stamp.hpp"
#include "util/files.hpp"

namespace velk {

namespace {

// A save that finds the file other than its layout says writes nothing and tells so.
constexpr const char* kChangedWhileSaving = "the history file changed while it was being saved";

// --- reading the layout of a text that is known to be valid JSON ---

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// From an opening quotation mark to just past its closing one.
std::size_t skip_string(std::string_view text, std::size_t i) {
  std::size_t from = i + 1;
  for (;;) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (!found) return text.size();
    const std::size_t quote =
        static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // A quote closes the string only when an even number of backslashes stands before it: \" has
    // one and goes on, \\" has two and ends. The backward count needs no bound, because it stops
    // at the opening quotation mark at the latest.
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// From the first character of a value to just past its last one.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '[' && text[i] != '{') {
    // A number, true, false or null has no closing mark of its own, so it ends at the first space,
    // comma or closing bracket, which is left for the caller to read.
    while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}') {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are passed over whole, so a bracket inside a note or a key never changes the depth.
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// --- writing ---

// Collects the pieces: formatted text is gathered until a range of the old file comes between.
class PieceWriter {
 public:
  explicit PieceWriter(HistoryText& out) : out_(out) {}
  // Pending text is counted as soon as it is added, so this is the offset in the new file where
  // the next byte will land, whether or not it was flushed.
  std::uint64_t size() const { return out_.size; }
  void text(std::string_view bytes) {
    pending_ += bytes;
    out_.size += bytes.size();
  }
  // pretty_json_at of the value, written straight to the text rather than made apart first.
  void pretty(const Json& value, unsigned indent) {
    // The serializer appends to pending_ directly, so the bytes it wrote are known only from the
    // growth of that string.
    const std::size_t before = pending_.size();
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(pending_), ' ',
                                              nlohmann::detail::error_handler_t::replace);
    writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
    out_.size += pending_.size() - before;
  }
  // Text that outlives the pieces (the draft's), written from where it is.
  void borrowed(std::string_view bytes) {
    flush();
    out_.pieces.push_back(FilePiece{bytes});
    out_.size += bytes.size();
  }
  void range(ByteRange range) {
    flush();
    out_.pieces.push_back(FilePiece{{}, true, range.begin, range.end - range.begin});
    out_.size += range.end - range.begin;
  }
  void flush() {
    if (pending_.empty()) return;
    // The piece made below views the string now held in texts, so the pieces are usable only while
    // the HistoryText keeps its texts.
    out_.texts.push_back(std::move(pending_));
    pending_.clear();
    out_.pieces.push_back(FilePiece{out_.texts.back()});
  }

 private:
  HistoryText& out_;
  std::string pending_;
};

// Moves a range by a signed distance, since a list may land earlier or later than it was: 100 to
// 180 moved by -30 becomes 70 to 150.
ByteRange shifted(ByteRange range, std::int64_t by) {
  return {static_cast<std::uint64_t>(static_cast<std::int64_t>(range.begin) + by),
          static_cast<std::uint64_t>(static_cast<std::int64_t>(range.end) + by)};
}

// An order's list; its first `kept` snapshots (at least the draft's base) are copied from `old`.
Result<void> write_list(PieceWriter& w, const OrderDraft& draft, const HistoryLayout::Order* old,
                        std::size_t kept, HistoryLayout::Order& out) {
  const Json& list = draft.snapshots;
  out.list.begin = w.size();
  out.array = list.is_array();
  // A list with nothing to keep and nothing to add, or a value that is no array, is written as one
  // value and gets no snapshot ranges.
  if (draft.base == 0 && (!list.is_array() || list.empty()) && draft.formatted.empty()) {
    VELK_CHECK(check_json_depth(list, 1));
    w.text(pretty_json_at(list, 2));
    out.list.end = w.size();
    return {};
  }
  // Snapshots below the base are not in the draft and exist only in the old file, so the copy must
  // cover all of them and the old list must really have that many.
  if (draft.base > 0 && (!old || kept < draft.base || kept > old->snapshots.size())) {
    return fail(kChangedWhileSaving);
  }
  w.text("[\n    ");
  if (kept > 0) {
    // One range spans the kept snapshots together with the commas and spaces between them, so they
    // all move by the same distance. With the first at 40 in the old file and the new text at 25,
    // each moves by -15. The distance is taken before the range is added, which changes size().
    const ByteRange copied{old->snapshots.front().begin, old->snapshots[kept - 1].end};
    const auto by = static_cast<std::int64_t>(w.size()) - static_cast<std::int64_t>(copied.begin);
    for (std::size_t i = 0; i < kept; ++i) out.snapshots.push_back(shifted(old->snapshots[i], by));
    w.range(copied);
  }
  static const Json::array_t kNone;
  const auto& items = list.is_array() ? list.get_ref<const Json::array_t&>() : kNone;
  // Numbering runs through the base, then the parsed items, then the formatted texts. With base 5,
  // two items and one formatted text the end is 8; if 6 are kept, number 6 is items[1] and number
  // 7 is formatted[0].
  const std::size_t end = draft.base + items.size() + draft.formatted.size();
  for (std::size_t i = kept; i < end; ++i) {
    const std::size_t at = i - draft.base;
    if (i > 0) w.text(",\n    ");
    const std::uint64_t begin = w.size();
    if (at < items.size()) {
      VELK_CHECK(check_json_depth(items[at], 2));
      w.pretty(items[at], 4);
    } else {
      w.borrowed(draft.formatted[at - items.size()]);
    }
    out.snapshots.push_back({begin, w.size()});
  }
  w.text("\n  ]");
  out.list.end = w.size();
  return {};
}

}  // namespace

// Expects valid JSON and answers no layout when the top value is no object. For {"a":[1,2]} the
// list is 5 to 10 and its snapshots are 6 to 7 and 8 to 9, each end being one past the last byte.
std::optional<HistoryLayout> scan_history_layout(std::string_view text, const FileStamp& file) {
  HistoryLayout layout;
  layout.file = file;
  layout.digest = sha256(text);
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') return layout;
  while (i < text.size()) {
    if (text[i] != '"') return std::nullopt;
    const std::size_t key_end = skip_string(text, i);
    // The key is parsed rather than cut out, so escapes are decoded and two spellings of one name
    // count as the same name.
    auto key = parse_json(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_space(text, i + 1);
    HistoryLayout::Order order;
    order.list.begin = i;
    if (i < text.size() && text[i] == '[') {
      i = skip_space(text, i + 1);
      while (i < text.size() && text[i] != ']') {
        const std::size_t end = skip_value(text, i);
        order.snapshots.push_back({i, end});
        i = skip_space(text, end);
        if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
      }
      ++i;
    } else {
      order.array = false;
      i = skip_value(text, i);
    }
    order.list.end = i;
    // A name given twice keeps its last value when read: too rare to follow, so no layout.
    if (!layout.orders.emplace(key->get<std::string>(), std::move(order)).second) {
      return std::nullopt;
    }
    i = skip_space(text, i);
    if (i < text.size() && text[i] == ',') {
      i = skip_space(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}') return layout;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<HistoryText> history_text(const HistoryOrders& orders, const HistoryLayout* old_layout,
                                 const HistoryEdits* edits) {
  // Without edits nothing tells which lists are unchanged, so the old file is not used and every
  // order comes from the drafts.
  if (!edits) old_layout = nullptr;
  // Every order of the new file: the drafts and, with a layout, the lists of the old file.
  std::vector<std::string_view> references;
  references.reserve(orders.size() + (old_layout ? old_layout->orders.size() : 0));
  for (const auto& [reference, draft] : orders) references.push_back(reference);
  if (old_layout) {
    for (const auto& [reference, order] : old_layout->orders) {
      // An old value that is no array is carried over only if the drafts name it.
      if (order.array && !orders.contains(reference)) references.push_back(reference);
    }
    // Names found only in the old file were appended after the drafts' names, so sorting puts both
    // into one order.
    std::sort(references.begin(), references.end());
  }
  HistoryText out;
  PieceWriter w(out);
  if (references.empty()) {
    w.text("{}\n");
    w.flush();
    return out;
  }
  w.text("{\n");
  bool first = true;
  for (const std::string_view reference : references) {
    if (!first) w.text(",\n");
    first = false;
    w.text("  ");
    w.text(pretty_json_at(Json(reference), 0));
    w.text(": ");
    HistoryLayout::Order& written = out.layout.orders[std::string(reference)];
    const HistoryLayout::Order* old = nullptr;
    if (old_layout) {
      if (auto it = old_layout->orders.find(reference);
          it != old_layout->orders.end() && it->second.array) {
        old = &it->second;
      }
    }
    const auto draft = orders.find(reference);
    // Without edits this iterator belongs to no container and must not be compared. A non-null
    // `old` implies edits, which is why the conditions below test `old` first.
    const auto edit = edits ? edits->find(reference) : HistoryEdits::const_iterator();
    // A draft without an edit was not changed, so its list is copied too. Past this branch the
    // draft exists: a name that came only from the layout has an array there and ends here.
    if (old && (draft == orders.end() || edit == edits->end())) {
      // Unchanged: the whole list as the file has it.
      const auto by =
          static_cast<std::int64_t>(w.size()) - static_cast<std::int64_t>(old->list.begin);
      written.list = shifted(old->list, by);
      for (const ByteRange& snapshot : old->snapshots)
        written.snapshots.push_back(shifted(snapshot, by));
      w.range(old->list);
      continue;
    }
    const OrderDraft& list = draft->second;
    // The edit's number says how many leading snapshots can be copied. It is used only if the old
    // list and the draft both reach that far and it is not below the base; otherwise all the draft
    // holds is formatted again. With base 3, four items and an edit at 5, five are copied and
    // items[2] and items[3] are written.
    std::size_t kept = list.base;
    if (old && edit != edits->end() && edit->second <= old->snapshots.size() &&
        edit->second <= list.base + list.snapshots.size() + list.formatted.size() &&
        edit->second >= list.base) {
      kept = edit->second;
    }
    VELK_CHECK(write_list(w, list, old, kept, written));
  }
  w.text("\n}\n");
  w.flush();
  return out;
}

// Base 0 means that each draft holds its list in full, so no old file is needed to write it. The
// history must be an object, or get_ref throws.
HistoryOrders history_orders(const Json& history) {
  HistoryOrders orders;
  for (const auto& [reference, list] : history.get_ref<const Json::object_t&>()) {
    orders.emplace(reference, OrderDraft{list, 0});
  }
  return orders;
}

Result<HistoryText> history_text(const Json& history) {
  return history_text(history_orders(history), nullptr, nullptr);
}

Result<StagedFile> stage_history_text(const std::filesystem::path& path, HistoryText& text,
                                      const HistoryLayout* old_layout, int source_fd) {
  const bool copies = std::any_of(text.pieces.begin(), text.pieces.end(),
                                  [](const FilePiece& piece) { return piece.from_source; });
  // Pieces from the source need both the open file to copy from and the layout to check it
  // against.
  if (copies && (!old_layout || source_fd < 0)) return fail(kChangedWhileSaving);
  std::string digest;
  VELK_TRY(StagedFile staged,
           stage_file(path, text.pieces, source_fd, digest, FileAccess::OwnerOnly));
  if (copies) {
    // Read after the copy: what was copied is what the layout said only if the file still holds
    // the text it was read from.
    const auto now = file_sha256(source_fd, static_cast<std::uint64_t>(old_layout->file.size));
    // The digest reads just as many bytes as the layout recorded, so the stamp has to match as
    // well.
    if (!now || *now != old_layout->digest || file_stamp(source_fd) != old_layout->file) {
      return fail(kChangedWhileSaving);
    }
  }
  // The layout now carries the digest of the new text; its file stamp is not set here.
  text.layout.digest = std::move(digest);
  return staged;
}

}  // namespace velk
