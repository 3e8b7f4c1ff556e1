/*
 * Reads, measures, compares and writes JSON on top of nlohmann's library. The parse functions that
 * return a value all go through parse_with, which refuses some texts up front and then feeds the
 * parser's events to a DomBuilder; this one bounds depth, value count and estimated heap bytes
 * while it builds. The lengths of serialized values come from running the serializer into an
 * output that only counts. Walks that must cope with values of any depth keep their own stack
 * instead of recursing.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace velk {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Ill-formed UTF-8 in a string is written as U+FFFD instead of raising an exception. A negative
// indent gives a single line without spaces, which the compact and ASCII forms use.
template <class J>
std::string dump(const J& value, int indent, bool ascii = false) {
  return value.dump(indent, ' ', ascii, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

namespace {

// What the allocator takes for a request of `bytes`: its header, rounded up to 16-byte steps.
constexpr std::size_t heap_chunk(std::size_t bytes) {
  // A request of 40 bytes gives 63 / 16 * 16 = 48, one of 41 gives 64; a request of 1 gives 16 and
  // is raised to the minimum of 32.
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}
// A text longer than the 15 bytes a string holds in place has a buffer of its own.
constexpr std::size_t text_buffer(std::size_t length) {
  // The added byte is the terminating NUL: 16 characters ask for 17 bytes and cost 32, while 15
  // characters cost nothing.
  return length > 15 ? heap_chunk(length + 1) : 0;
}
// The size of a Json value itself, without anything it points to.
constexpr std::size_t kSlot = sizeof(Json);
// A member is one tree node of the map: its links, its name and its value's slot.
constexpr std::size_t kMemberNode = heap_chunk(32 + sizeof(std::string) + kSlot);
// The library keeps a string, object or array behind a pointer, so each costs an allocation for
// its header besides its contents.
constexpr std::size_t kStringCost = heap_chunk(sizeof(std::string));
constexpr std::size_t kObjectCost = heap_chunk(sizeof(Json::object_t));
constexpr std::size_t kArrayCost = heap_chunk(sizeof(Json::array_t));

// The node's cost already includes the slot of the member's value, so that slot must not be added
// again.
std::size_t member_cost(std::size_t name_length) {
  return kMemberNode + text_buffer(name_length);
}

// What a value holds besides its slot.
std::size_t own_cost(Json::value_t type, std::size_t text_length = 0) {
  switch (type) {
    case Json::value_t::string:
      return kStringCost + text_buffer(text_length);
    case Json::value_t::object:
      return kObjectCost;
    case Json::value_t::array:
      return kArrayCost;
    // Numbers, booleans and null live inside the slot and own nothing more.
    default:
      return 0;
  }
}

}  // namespace

// Estimates the memory of a finished value with the same cost figures the builder charges while
// parsing. The root's slot is counted at the start, a member's comes with its node and an
// element's with its array's capacity, so a node taken from the stack adds only what it owns.
std::size_t json_held_bytes(const Json& value) {
  // Walked with a stack of its own: a value built in code may be nested without bound.
  std::size_t held = kSlot;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      held += own_cost(Json::value_t::string, node->get_ref<const std::string&>().size());
    } else if (node->is_object()) {
      held += kObjectCost;
      for (const auto& [name, member] : node->get_ref<const Json::object_t&>()) {
        held += member_cost(name.size());
        pending.push_back(&member);
      }
    } else if (node->is_array()) {
      const auto& elements = node->get_ref<const Json::array_t&>();
      // A list grows by doubling: its room unused is held too.
      held += kArrayCost + (elements.capacity() ? heap_chunk(elements.capacity() * kSlot) : 0);
      for (const Json& element : elements) pending.push_back(&element);
    }
  }
  return held;
}

namespace {

// Builds the value from parser events, so that nesting depth is bounded and repeated member
// names can be seen (the library's own builder silently keeps the last one).
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Both pointers may be null: without `duplicates` repeated names go unrecorded, and without
  // `stream` the whole document is built. The default limits are the largest size_t, which amounts
  // to no limit. Whatever the pointers refer to has to outlive the parse.
  DomBuilder(Json& root, std::vector<DuplicateMember>* duplicates,
             std::size_t max_values = std::numeric_limits<std::size_t>::max(),
             const JsonStream* stream = nullptr,
             std::size_t max_held = std::numeric_limits<std::size_t>::max())
      : root_(root),
        duplicates_(duplicates),
        max_values_(max_values),
        max_held_(max_held),
        stream_(stream) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  // The text is charged before put decides whether to keep it, so the byte limit also covers
  // strings that are then dropped.
  bool string(string_t& value) override {
    if (!hold(own_cost(Json::value_t::string, value.size()))) return false;
    return put(Json(std::move(value)));
  }
  // JSON text has no binary values; returning false would stop the parse.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (!hold(member_cost(name.size()))) return false;
    Frame& top = frames_.back();
    Json::object_t& members = top.node->get_ref<Json::object_t&>();
    // Copied before the name is moved into the map below; place, skipped_here and streamed_here
    // read it afterwards.
    if (duplicates_ || stream_) top.last_key = name;
    auto [it, inserted] = members.try_emplace(std::move(name));
    if (!inserted) {
      // The first part points to the object holding the member: for {"a":{"b":1,"b":2}} the entry
      // is "/a" and "b".
      if (duplicates_) duplicates_->push_back({pointer_of_top(), top.last_key});
      it->second = Json();  // a repeated member keeps its last value
    }
    // The value's events follow the name, and place fills this slot. Map nodes do not move, so the
    // address holds until then.
    pending_ = &it->second;
    return true;
  }

  // Keeps the library's message for parse_with, and false ends the parse. The limits set `error_`
  // themselves before they return false.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t values() const { return values_; }
  std::size_t held() const { return held_; }
  bool too_many() const { return too_many_; }
  bool too_much_held() const { return too_much_held_; }

 private:
  struct Frame {
    // Stays valid while the frame is open: a parent array gets no further element before this one
    // closes, so its buffer cannot be reallocated in between.
    Json* node;
    std::string segment;   // this container's name or index in its parent (tracking only)
    std::string last_key;  // the member being read (tracking or streaming only)
    bool streamed = false;     // an array whose elements are handed on, not kept
    std::size_t elements = 0;  // elements placed so far, for an array
  };

  // Puts a value where the parser stands: at the root, at the end of the open array, or in the
  // slot that key left in `pending_`. Returns its address so that open can push a frame for it.
  Json* place(Json&& value, std::string* segment) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      auto& items = top.node->get_ref<Json::array_t&>();
      // The running count is used and not the array's size, because a streamed array is emptied
      // after each element; its third element still gets "2".
      if (segment) *segment = std::to_string(top.elements);
      ++top.elements;
      // Repeated names found inside this element will be recorded from this position on, which is
      // where hand_on_streamed_element cuts the list.
      if (top.streamed && duplicates_) element_duplicates_from_ = duplicates_->size();
      items.push_back(std::move(value));
      return &items.back();
    }
    if (segment) *segment = top.last_key;
    *pending_ = std::move(value);
    return pending_;
  }

  // Each value costs memory whatever its length, so the count is bounded apart from the bytes.
  bool count() {
    // A container counts as a value besides its contents, so [1,2] is three values and passes with
    // a limit of 3 but not of 2.
    if (values_ >= max_values_) {
      error_ = fmt::format("JSON has more than {} values", max_values_);
      too_many_ = true;
      return false;
    }
    ++values_;
    // A member's slot is in its node; an element's is in its list (the room the list leaves
    // unused is counted when it closes), the root's in the result.
    const bool element = !frames_.empty() && frames_.back().node->is_array();
    return frames_.empty() || element ? hold(kSlot) : true;
  }

  // The heap bytes a value takes, counted before it is built.
  bool hold(std::size_t bytes) {
    // Compared by subtraction because `held_ + bytes` could wrap round. `held_` never exceeds
    // `max_held_`, so the difference cannot.
    if (bytes > max_held_ - held_) {
      error_ = fmt::format("JSON would hold more than {} bytes", max_held_);
      too_much_held_ = true;
      return false;
    }
    held_ += bytes;
    return true;
  }

  bool put(Json&& value) {
    // Counting comes before any skipping, so the limit applies to the values the text holds and
    // not only to those built.
    if (!count()) return false;
    if (skipping_ > 0) return true;
    if (skipped_here()) {
      // The null keeps the position: in a top-level array `elements` still advances, and later
      // values keep their index.
      place(Json(nullptr), nullptr);
      return true;
    }
    place(std::move(value), nullptr);
    // A scalar is complete at once; a container placed in the streamed array is handed on by close
    // instead.
    hand_on_streamed_element();
    return true;
  }

  bool open(Json::value_t type) {
    if (!count() || !hold(own_cost(type))) return false;
    // With kMaxJsonDepth containers already open, skipped ones included, the next one is refused.
    if (frames_.size() + skipping_ >= kMaxJsonDepth) {
      error_ = "JSON nested too deeply";
      return false;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (skipped_here()) {
      place(Json(nullptr), nullptr);
      // No frame is pushed for it. The count starts at 1 for the container itself, so its own end
      // event brings the count back to 0 in close.
      skipping_ = 1;
      return true;
    }
    // Only an array lying directly in the top-level container can be streamed; a member of that
    // name with another type is built as usual. The skip test above comes first, so the streamed
    // member has to be among the kept ones as well.
    const bool streamed = stream_ && frames_.size() == 1 && type == Json::value_t::array &&
                          streamed_here();
    std::string segment;
    Json* node = place(Json(type), duplicates_ ? &segment : nullptr);
    frames_.push_back({node, std::move(segment), {}, streamed});
    // Called as soon as the array opens, so an empty one is announced too, and a repeated member
    // is announced again.
    if (streamed && stream_->start) stream_->start();
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Elements were charged a slot each as they arrived; this adds the rest of the buffer. With
    // 16-byte slots, three elements in room for four take heap_chunk(64) = 80 bytes, of which 48
    // are charged already, so 32 are added. A streamed array is left out, since it is emptied as
    // it goes.
    if (const Frame& top = frames_.back(); top.node->is_array() && !top.streamed) {
      const auto& items = top.node->get_ref<const Json::array_t&>();
      const std::size_t room = items.capacity() ? heap_chunk(items.capacity() * kSlot) : 0;
      if (!hold(room - std::min(room, items.size() * kSlot))) return false;
    }
    // The pop has to come before the hand-on: the frame then on top is the parent, and the closed
    // container is a finished element if that parent is streamed.
    frames_.pop_back();
    hand_on_streamed_element();
    return true;
  }

  // A member of the top-level container that is read but not built.
  bool skipped_here() const {
    if (!stream_ || frames_.size() != 1) return false;
    const Frame& top = frames_.front();
    // `elements` is the index of the value about to be placed: with `kept_elements` at 2, indexes
    // 0 and 1 are built.
    if (top.node->is_array()) return top.elements >= stream_->kept_elements;
    return std::find(stream_->kept.begin(), stream_->kept.end(), top.last_key) ==
           stream_->kept.end();
  }

  // The member of the top-level container now being read is the streamed one.
  bool streamed_here() const {
    // Has to be asked before place, which moves `elements` past the value in question.
    const Frame& top = frames_.front();
    if (top.node->is_array()) return stream_->streamed_element == top.elements;
    return stream_->streamed_member == top.last_key;
  }

  // An element of the streamed array that is complete goes to the reader, and out of the array.
  void hand_on_streamed_element() {
    if (frames_.empty() || !frames_.back().streamed) return;
    auto& items = frames_.back().node->get_ref<Json::array_t&>();
    // Taken out and cleared each time, so the array holds one element at most and is empty in the
    // finished value.
    Json element = std::move(items.back());
    items.clear();
    std::vector<DuplicateMember> inside;
    // Entries from inside the element leave the common list and travel with it, while earlier ones
    // stay. Their pointers still start at the document's root, such as "/items/2".
    if (duplicates_) {
      const auto from =
          duplicates_->begin() + static_cast<std::ptrdiff_t>(element_duplicates_from_);
      inside.assign(std::make_move_iterator(from), std::make_move_iterator(duplicates_->end()));
      duplicates_->erase(from, duplicates_->end());
    }
    // Without a callback the element is simply dropped.
    if (stream_->element) stream_->element(std::move(element), std::move(inside));
  }

  std::string pointer_of_top() const {
    std::string pointer;
    // Starts at 1 because the root has no name; a repeated member of the root therefore gets the
    // empty pointer. A name such as "a/b" is written "a~1b", so its slash is not taken for a
    // separator.
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      pointer += '/';
      for (char c : frames_[i].segment) {
        if (c == '~')
          pointer += "~0";
        else if (c == '/')
          pointer += "~1";
        else
          pointer += c;
      }
    }
    return pointer;
  }

  Json& root_;
  std::vector<DuplicateMember>* duplicates_;
  std::vector<Frame> frames_;
  // Set by key and used by the next place inside an object; it means nothing for the root or for
  // array elements.
  Json* pending_ = nullptr;
  std::size_t max_values_;
  std::size_t max_held_;
  std::size_t values_ = 0;
  std::size_t held_ = 0;
  bool too_many_ = false;
  bool too_much_held_ = false;
  std::string error_;
  const JsonStream* stream_;
  std::size_t skipping_ = 0;  // depth inside a container that is read but not built
  std::size_t element_duplicates_from_ = 0;
};

// Refused demands that the text hold one value and nothing but whitespace around it. Ignored stops
// after the first value and leaves the rest unchecked, raw NUL bytes included.
enum class TrailingText { Refused, Ignored };

// What the library's reader would not refuse by itself: a leading byte-order mark, and a raw NUL,
// which it takes for the end of the input, so whatever follows one would go unchecked.
std::optional<std::string> refused_before_parsing(std::string_view text, TrailingText trailing) {
  if (text.starts_with(kBom)) return "expected value at line 1 column 1";
  if (trailing == TrailingText::Refused) {
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
      return fmt::format("invalid JSON: NUL byte at offset {}", at);
    }
  }
  return std::nullopt;
}

// The common path of the parse functions. `kind` is written only once the parser has returned, so
// a refusal before that leaves the caller's initial value, and `counted` is filled only on
// success.
Result<Json> parse_with(std::string_view text, std::vector<DuplicateMember>* duplicates,
                        TrailingText trailing = TrailingText::Refused,
                        std::size_t max_values = std::numeric_limits<std::size_t>::max(),
                        CountedJson* counted = nullptr, JsonRefusal::Kind* kind = nullptr,
                        const JsonStream* stream = nullptr,
                        std::size_t max_held = std::numeric_limits<std::size_t>::max()) {
  if (auto refused = refused_before_parsing(text, trailing)) return fail(std::move(*refused));
  Json value;
  DomBuilder builder(value, duplicates, max_values, stream, max_held);
  bool ok = false;
  // Syntax errors arrive through parse_error. What is caught here is thrown out of the parse
  // itself, such as a failed allocation or a std::exception from a stream callback.
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/trailing == TrailingText::Refused,
                         /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return fail(fmt::format("invalid JSON: {}", ex.what()));
  }
  if (kind) {
    *kind = builder.too_many()        ? JsonRefusal::Kind::TooManyValues
            : builder.too_much_held() ? JsonRefusal::Kind::TooManyBytes
                                      : JsonRefusal::Kind::Invalid;
  }
  if (!ok) {
    return fail(builder.error().empty() ? std::string("invalid JSON")
                                        : fmt::format("invalid JSON: {}", builder.error()));
  }
  if (counted) {
    counted->values = builder.values();
    counted->held = builder.held();
  }
  return value;
}

// A parse held to `max_values`, its refusal told by kind.
CountedResult counted_parse(std::string_view text, std::size_t max_values,
                            std::vector<DuplicateMember>* duplicates, const JsonStream* stream,
                            std::size_t max_held = std::numeric_limits<std::size_t>::max()) {
  // The starting value matters: parse_with leaves it untouched when it refuses a text before
  // parsing or catches an exception.
  JsonRefusal::Kind kind = JsonRefusal::Kind::Invalid;
  CountedJson parsed;
  auto value = parse_with(text, duplicates, TrailingText::Refused, max_values, &parsed, &kind,
                          stream, max_held);
  if (!value) return std::unexpected(JsonRefusal{kind, std::move(value).error()});
  parsed.value = std::move(*value);
  return parsed;
}

// Follows the parser's events only to bound the nesting, building nothing.
class DepthChecker final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    // The same bound as in DomBuilder, so json_text_parses and parse_json agree on the depth they
    // accept.
    if (depth_ >= kMaxJsonDepth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_with(text, nullptr); }

// Applies the refusals of parse_json, namely byte-order mark, NUL byte, trailing text and depth,
// without the cost of a tree.
bool json_text_parses(std::string_view text) {
  if (refused_before_parsing(text, TrailingText::Refused)) return false;
  DepthChecker checker;
  try {
    return Json::sax_parse(text.begin(), text.end(), &checker, Json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

CountedResult parse_json_counted(std::string_view text, std::size_t max_values,
                                 std::size_t max_held) {
  return counted_parse(text, max_values, nullptr, nullptr, max_held);
}

// A leading byte-order mark is still refused here, and the caller is not told where the value
// ended.
Result<Json> parse_json_prefix(std::string_view text) {
  return parse_with(text, nullptr, TrailingText::Ignored);
}

Result<Json> parse_json_allow_bom(std::string_view text) {
  // Removes one mark only; a second would be refused by parse_json.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return parse_json(text);
}

CountedResult parse_json_streamed(std::string_view text, const JsonStream& stream,
                                  std::size_t max_values,
                                  std::vector<DuplicateMember>* duplicates) {
  // Only the number of values is limited. The held bytes are still added up, and they include
  // elements already handed to the reader.
  return counted_parse(text, max_values, duplicates, &stream);
}

Result<ParsedJson> parse_json_tracking_duplicates(std::string_view text) {
  ParsedJson parsed;
  VELK_TRY(parsed.value, parse_with(text, &parsed.duplicates));
  return parsed;
}

// A parsed 5 is stored unsigned while one built from an int is stored signed. Going by the sign
// puts both in the same kind, which json_equal relies on.
std::optional<NumberKind> number_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return NumberKind::NonNegativeInteger;
    case Json::value_t::number_integer:
      return value.get_ref<const Json::number_integer_t&>() < 0 ? NumberKind::NegativeInteger
                                                                : NumberKind::NonNegativeInteger;
    case Json::value_t::number_float:
      return NumberKind::Float;
    default:
      return std::nullopt;
  }
}

namespace {

// Both arguments must be numbers: two other values would have equal empty kinds, and the switch
// would read an empty optional. Kinds have to match, so 1 and 1.0 differ.
bool numbers_equal(const Json& a, const Json& b) {
  const auto kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (*kind) {
    case NumberKind::Float:
      return a.get<double>() == b.get<double>();
    case NumberKind::NegativeInteger:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::NonNegativeInteger:
      // Holds for either storage, since a signed value of this kind is not negative and converts
      // unchanged.
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  return false;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Numbers are settled before the type test, because equal integers may be stored under different
  // types.
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // The map is sorted by name, so walking both in step pairs equal names; the sizes were
      // compared first, so `j` cannot run past its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    default:  // null, discarded
      return true;
  }
}

namespace {

// An array index as RFC 6901 writes it: "0" or digits without a leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. "01" is refused here, and "-" by the digit test.
  if (token.empty() || token.size() > 19 || (token[0] == '0' && token.size() != 1)) {
    return std::nullopt;
  }
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

}  // namespace

// Gives null both for an absent member and for a value that is not an object, so callers need no
// type test first. The pointer refers into `object` and lasts only as long as the member does.
const Json* json_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// The empty pointer means the whole document, and one that does not start with a slash finds
// nothing.
const Json* json_at_pointer(const Json& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Json* node = &document;
  std::string token;
  std::size_t start = 1;
  while (true) {
    // The last token runs to the end of the pointer. A trailing slash gives one more, empty token,
    // so "/a/" looks for a member with an empty name inside "a".
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    token.clear();
    for (std::size_t i = start; i < end; ++i) {
      // Decoding in a single pass keeps "~01" as "~1"; replacing in two rounds could turn it into
      // a slash. A tilde before anything else is taken literally.
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (node->is_object()) {
      const auto& members = node->get_ref<const Json::object_t&>();
      const auto it = members.find(token);
      if (it == members.end()) return nullptr;
      node = &it->second;
    } else if (node->is_array()) {
      const auto index = pointer_index(token);
      const auto& items = node->get_ref<const Json::array_t&>();
      if (!index || *index >= items.size()) return nullptr;
      node = &items[*index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return node;
    start = end + 1;
  }
}

// Counts containers on the deepest path: a scalar gives 0, {} gives 1 and [[1]] gives 2. The
// number stored with each node is how many containers surround it.
std::size_t json_depth(const Json& value) {
  // Walked with a stack of its own: a value built in code may be nested without bound.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, above] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const Json& child : *node) pending.emplace_back(&child, above + 1);
  }
  return deepest;
}

// `enclosing` is the number of levels the value will be put under, so the whole is held to the
// limit the parser applies.
Result<void> check_json_depth(const Json& value, std::size_t enclosing) {
  if (enclosing + json_depth(value) > kMaxJsonDepth) {
    return fail(fmt::format("the value is nested more than {} levels deep", kMaxJsonDepth));
  }
  return {};
}

OrderedJson to_ordered_json(const Json& value) { return OrderedJson(value); }

// Drives the serializer directly because dump cannot start from an indentation. The first line is
// not indented, the later ones are: with an indent of 2, members of an object stand at 4 spaces
// and its closing brace at 2. No newline is added at the end.
std::string pretty_json_at(const Json& value, unsigned indent) {
  std::string out;
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
  return out;
}

std::string pretty_json(const Json& value) { return dump(value, 2) + "\n"; }
std::string pretty_json(const OrderedJson& value) { return dump(value, 2) + "\n"; }
std::string compact_json(const Json& value) { return dump(value, -1); }
std::string compact_json(const OrderedJson& value) { return dump(value, -1); }
std::string ascii_json(const Json& value) { return dump(value, -1, true); }
std::string ascii_json(const OrderedJson& value) { return dump(value, -1, true); }

namespace {

// What a serializer writes, only counted.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++size_; }
  void write_characters(const char*, std::size_t length) override { size_ += length; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

}  // namespace

std::size_t pretty_json_size_at(const Json& value, unsigned indent) {
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<Json> writer(counter, ' ',
                                            nlohmann::detail::error_handler_t::replace);
  // These arguments have to stay the same as in pretty_json_at, or the size would no longer be
  // that of its text.
  writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
  return counter->size();
}

std::size_t ascii_json_size(const Json& value) {
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<Json> writer(counter, ' ',
                                            nlohmann::detail::error_handler_t::replace);
  // Mirrors the settings of ascii_json: one line, with non-ASCII characters escaped.
  writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/true, 0);
  return counter->size();
}

std::size_t json_string_size(std::string_view text, bool ascii) {
  // The 2 stands for the surrounding quotes. For the text a"b the loop then adds 1, 2 and 1,
  // making 6.
  std::size_t size = 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t end = text.size();
  for (std::size_t i = 0; i < end;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      size += c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
                      c == '\t'
                  ? 2
              : c < 0x20 ? 6
                         : 1;
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A length of 1 means a stray continuation byte. The end is tested before the following bytes
    // are read, so a sequence cut off at the end is not read past.
    bool valid = length > 1 && i + length <= end;
    for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (!valid) {
      size += ascii ? 6 : 3;  // U+FFFD
      ++i;
      continue;
    }
    // In ASCII a four-byte sequence becomes a surrogate pair, two escapes of six characters, and a
    // shorter one a single escape.
    size += ascii ? (length == 4 ? 12 : 6) : length;
    i += length;
  }
  return size;
}

namespace {

class SerializingWriter final : public CompactJsonWriter {
 public:
  explicit SerializingWriter(nlohmann::detail::output_adapter_t<char> out)
      : out_(out), serializer_(out, ' ', nlohmann::detail::error_handler_t::replace) {}
  // Written as it is, without quotes or escapes, so the caller has to supply valid JSON fragments
  // such as brackets and separators.
  void text(std::string_view piece) override { out_->write_characters(piece.data(), piece.size()); }
  void value(const Json& value) override { serializer_.dump(value, false, true, 0); }

 private:
  // The serializer shares this output, so texts and values appear in the order of the calls.
  nlohmann::detail::output_adapter_t<char> out_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace

std::size_t compact_json_text_size(const std::function<void(CompactJsonWriter&)>& write) {
  auto counter = std::make_shared<CountingOutput>();
  {
    SerializingWriter counting(counter);
    write(counting);
  }
  return counter->size();
}

std::string compact_json_text(const std::function<void(CompactJsonWriter&)>& write) {
  // No size exceeds this limit, so the result holds a text and can be dereferenced.
  return *compact_json_text_within(write, std::numeric_limits<std::size_t>::max());
}

// Runs `write` twice, first to count and then to produce, so it has to make the same calls both
// times. Above the limit it runs only once, no text is built, and the error is the size that would
// have been needed.
std::expected<std::string, std::size_t> compact_json_text_within(
    const std::function<void(CompactJsonWriter&)>& write, std::size_t max_bytes) {
  const std::size_t size = compact_json_text_size(write);
  if (size > max_bytes) return std::unexpected(size);
  std::string out;
  out.reserve(size);
  SerializingWriter writing{nlohmann::detail::output_adapter<char>(out)};
  write(writing);
  return out;
}

}  // namespace velk
