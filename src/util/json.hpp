#pragma once
// One place for JSON text: non-throwing parsing (whole, counted, streamed), the writers in the
// program's file layout and in the pages' ASCII form, pointers, and equality that keeps number
// kinds apart. Files that hold JSON are read and written through util/files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velk {

// Untyped values keep object members in byte order of their keys.
using Json = nlohmann::json;
// Records with a declared member order.
using OrderedJson = nlohmann::ordered_json;

// Documents nested deeper than this are refused by every parser here: walking them would
// exhaust the stack, and no document the program reads comes anywhere near it.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses exactly one JSON value; a leading byte-order mark, trailing text, a raw NUL byte,
// nesting deeper than kMaxJsonDepth and numbers out of the double range are errors. A member given
// twice keeps its last value.
[[nodiscard]] Result<Json> parse_json(std::string_view text);
// The first complete JSON value at the start of the text; whatever follows it is ignored. The
// other limits of parse_json (byte-order mark, depth, number range) hold.
[[nodiscard]] Result<Json> parse_json_prefix(std::string_view text);
// A parsed value, the number of values it holds and the heap bytes they take (see
// json_held_bytes).
struct CountedJson {
  Json value;
  std::size_t values = 0;
  std::size_t held = 0;
};
// Why a counted parse refused a text: it is not one JSON value within parse_json's limits, it
// holds more values than it may, or they would take more heap bytes than it may. The message is
// parse_json's text in every case.
struct JsonRefusal {
  enum class Kind { Invalid, TooManyValues, TooManyBytes };
  Kind kind = Kind::Invalid;
  std::string message;
};
using CountedResult = std::expected<CountedJson, JsonRefusal>;
// parse_json that refuses a text of more than `max_values` values, before building them: a parsed
// value costs memory for each value it holds (each scalar, array and object counts one), so a text
// of many small values costs far more than its length says.
// With `max_held`, a text whose values would take more than that many heap bytes is refused too,
// before they are built: a value costs 16 bytes or a thousand (a long member name, a long text),
// so a count alone does not bound what the value holds.
[[nodiscard]] CountedResult parse_json_counted(
    std::string_view text, std::size_t max_values,
    std::size_t max_held = std::numeric_limits<std::size_t>::max());
// The heap bytes a value holds as the parsers here build it: each value's slot, the room a list
// leaves unused (it grows by doubling), each text and member name longer than fits in place,
// each member's tree node and each container's own record, as the allocator hands them out
// (8 bytes of header, 16-byte steps, 32 bytes at least).
std::size_t json_held_bytes(const Json& value);
// Whether parse_json would take the text, found without building the value.
bool json_text_parses(std::string_view text);
// Like parse_json, but a leading UTF-8 byte-order mark is skipped.
[[nodiscard]] Result<Json> parse_json_allow_bom(std::string_view text);

// A member name met more than once in one object, and the JSON pointer of that object.
struct DuplicateMember {
  std::string object_pointer;
  std::string name;
  bool operator==(const DuplicateMember&) const = default;
};
struct ParsedJson {
  Json value;
  std::vector<DuplicateMember> duplicates;
};
// parse_json that also reports every repeated member name, for readers that must refuse them.
[[nodiscard]] Result<ParsedJson> parse_json_tracking_duplicates(std::string_view text);
// How parse_json_streamed reads the top level of a document, so that a long list in it is never
// held whole and members no reader looks at are never built.
struct JsonStream {
  // The members of a top-level object that are built; every other one is read (checked and
  // counted) but stands as null.
  std::vector<std::string> kept;
  // Of a top-level array, the first this many elements are built; the others stand as null.
  std::size_t kept_elements = 0;
  // A kept member (or element) that, when it is an array, is not built either: each of its
  // elements goes to `element` once read, with the repeated members found inside it (when they
  // are tracked), and it stands as an empty array.
  std::optional<std::string> streamed_member;
  std::optional<std::size_t> streamed_element;
  // Called where the streamed array starts; again when its member is given twice (the last one
  // is the one that counts).
  std::function<void()> start;
  std::function<void(Json&& element, std::vector<DuplicateMember>&& duplicates)> element;
};
// parse_json_counted reading the top level as `stream` says; with `duplicates`, the repeated
// members outside the streamed elements go there, as parse_json_tracking_duplicates gives them.
[[nodiscard]] CountedResult parse_json_streamed(
    std::string_view text, const JsonStream& stream,
    std::size_t max_values = std::numeric_limits<std::size_t>::max(),
    std::vector<DuplicateMember>* duplicates = nullptr);

// The three kinds of JSON number; a non-negative integer is one kind however it was made.
enum class NumberKind { NonNegativeInteger, NegativeInteger, Float };
// The kind of a number; none for every other value.
std::optional<NumberKind> number_kind(const Json& value);
// Structural equality that keeps number kinds apart (1 and 1.0 differ; 2.50 and 2.5 do not).
bool json_equal(const Json& a, const Json& b);

// RFC 6901 lookup: nullptr when the pointer resolves to nothing; a member holding null is
// present and returned. A pointer that is neither empty nor starts with "/" resolves to nothing.
const Json* json_at_pointer(const Json& document, std::string_view pointer);
// The member of that name; nullptr when it is missing or the value is not an object.
const Json* json_member(const Json& object, std::string_view name);

// How many containers deep the value reaches: 0 for a scalar, 1 for [] or {}.
std::size_t json_depth(const Json& value);
// Refuses a value that, placed inside `enclosing` containers, the parsers here would refuse as
// too deep; every writer checks this so what the program writes it can read back.
[[nodiscard]] Result<void> check_json_depth(const Json& value, std::size_t enclosing = 0);

// The same value with objects in declared-order form (members keep their byte order).
OrderedJson to_ordered_json(const Json& value);

// Two-space indent and a trailing newline; invalid UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string pretty_json(const Json& value);
[[nodiscard]] std::string pretty_json(const OrderedJson& value);
// The pretty text of a value that stands `indent` spaces deep in a pretty document: inner lines
// are indented from there, the first line is not, and there is no trailing newline. Pieces of a
// document made this way join into exactly what pretty_json gives for the whole.
[[nodiscard]] std::string pretty_json_at(const Json& value, unsigned indent);
// The length of pretty_json_at's text, counted without making it.
[[nodiscard]] std::size_t pretty_json_size_at(const Json& value, unsigned indent);
// The length of a text written as a JSON string, quotes included: in ASCII (every other
// character a \u escape, two for one past U+FFFF) or as UTF-8. Invalid bytes count as the
// replacement character they are written as.
[[nodiscard]] std::size_t json_string_size(std::string_view text, bool ascii);
// The length of ascii_json's text, counted without making it.
[[nodiscard]] std::size_t ascii_json_size(const Json& value);
// Compact form, same replacement rule.
[[nodiscard]] std::string compact_json(const Json& value);
[[nodiscard]] std::string compact_json(const OrderedJson& value);
// Compact form in ASCII: every other character written as a \u escape, the same value in a text
// of one byte per character, which is how answers travel to the pages. Same replacement rule.
[[nodiscard]] std::string ascii_json(const Json& value);
[[nodiscard]] std::string ascii_json(const OrderedJson& value);
// A compact text in ASCII written in pieces: text of the caller's own (ASCII), and values in
// ascii_json form.
class CompactJsonWriter {
 public:
  virtual ~CompactJsonWriter() = default;
  virtual void text(std::string_view piece) = 0;
  virtual void value(const Json& value) = 0;
};
// The text `write` writes. It is called twice: once to count the text, once to write it into a
// string of exactly that size, so a large text is never held at up to twice its size as a
// string grown piece by piece is.
[[nodiscard]] std::string compact_json_text(const std::function<void(CompactJsonWriter&)>& write);
// The same text when it is at most `max_bytes` long; otherwise its length, and nothing is made.
[[nodiscard]] std::expected<std::string, std::size_t> compact_json_text_within(
    const std::function<void(CompactJsonWriter&)>& write, std::size_t max_bytes);
// The length of the text `write` writes, counted without making it.
[[nodiscard]] std::size_t compact_json_text_size(
    const std::function<void(CompactJsonWriter&)>& write);

}  // namespace velk
