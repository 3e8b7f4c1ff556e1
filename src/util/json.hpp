#pragma once
// One place for JSON text and JSON files: non-throwing parsing, pretty printing in the program's
// file layout, and whole-file writes that never leave half a file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct stat;

namespace velk {

// Untyped values keep object members in byte order of their keys.
using Json = nlohmann::json;
// Records with a declared member order.
using OrderedJson = nlohmann::ordered_json;

enum class FileAccess { Default, OwnerOnly };

// Documents nested deeper than this are refused by every parser here: walking them would
// exhaust the stack, and no document the program reads comes anywhere near it.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses exactly one JSON value; a leading byte-order mark, trailing text, a raw NUL byte,
// nesting deeper than kMaxJsonDepth and numbers out of the double range are errors. A member given twice keeps
// its last value.
[[nodiscard]] Result<Json> parse_json(std::string_view text);
// The first complete JSON value at the start of the text; whatever follows it is ignored. The
// other limits of parse_json (byte-order mark, depth, number range) hold.
[[nodiscard]] Result<Json> parse_json_prefix(std::string_view text);
// A parsed value and the number of values it holds.
struct CountedJson {
  Json value;
  std::size_t values = 0;
};
// Why a counted parse refused a text: it is not one JSON value within parse_json's limits, or it
// holds more values than it may. The message is parse_json's text in both cases.
struct JsonRefusal {
  enum class Kind { Invalid, TooManyValues };
  Kind kind = Kind::Invalid;
  std::string message;
};
using CountedResult = std::expected<CountedJson, JsonRefusal>;
// parse_json that refuses a text of more than `max_values` values, before building them: a parsed
// value costs memory for each value it holds (each scalar, array and object counts one), so a text
// of many small values costs far more than its length says.
[[nodiscard]] CountedResult parse_json_counted(std::string_view text, std::size_t max_values);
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

// The operating system's message for an I/O failure on `path`.
[[nodiscard]] std::string io_error_text(const std::error_code& ec);
// The operating system's message for an errno value.
[[nodiscard]] std::string errno_text(int err);

// Reads a whole file as bytes; any failure to open or read it (a folder included) is an error.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);
// Reads and parses a whole file (a leading byte-order mark is an error).
[[nodiscard]] Result<Json> read_json_file(const std::filesystem::path& path);

// A whole file written to a temporary file beside its target and flushed, waiting to be renamed
// into place. Dropping it uncommitted removes the temporary file and leaves the target as it was,
// so a caller can make sure the new text fits on disk before it records anything else.
class StagedFile {
 public:
  // Takes over `fd`, open on the temporary file.
  StagedFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the temporary file over the target; usable once. A file of the private folder is
  // committed under its lock (private_files.hpp), after checking that the folder it was staged
  // in is still the one in place.
  [[nodiscard]] Result<void> commit();

 private:
  void discard();
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};
// Every temporary file or folder the program makes is named "<target name>.<process id>-<n>.tmp"
// and lies beside its target. This is the one place that makes such names and the one rule that
// tells them: start-up clears them, and copies of the private folder never carry them.
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target);
// Whether a file name has the form of our temporary names.
[[nodiscard]] bool is_temporary_name(std::string_view file_name);
// Removes the entries directly inside `folder` that carry a temporary name of a process that no
// longer runs (a writer killed before its rename); what cannot be removed is left, unreported,
// for a later start. Nothing else is touched.
void clear_temporary_entries(const std::filesystem::path& folder);

// Creates the parent folders and writes the bytes to a new temporary file beside `path`.
[[nodiscard]] Result<StagedFile> stage_file(const std::filesystem::path& path,
                                            std::string_view bytes,
                                            FileAccess access = FileAccess::Default);
// pretty_json of an object given by its members, written straight to a staged file: neither the
// object nor its text is built in memory.
[[nodiscard]] Result<StagedFile> stage_pretty_json(const std::filesystem::path& path,
                                                   const Json::object_t& members,
                                                   FileAccess access = FileAccess::Default);
// Writes a text piece by piece through the function it is given.
using TextPieceWriter = std::function<void(const std::function<void(std::string_view)>& put)>;
// stage_file of the text `write` writes, each piece going to the file as it comes, so that a
// long text is never held whole.
[[nodiscard]] Result<StagedFile> stage_file_in_pieces(const std::filesystem::path& path,
                                                      const TextPieceWriter& write,
                                                      FileAccess access = FileAccess::Default);
// One piece of a file being written: text (held by the caller), or a byte range of a source file.
struct FilePiece {
  std::string_view text;
  bool from_source = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// stage_file of the pieces in order; ranges are copied from the open file `source_fd` (which
// the caller has checked is the file it means). With `digest`, the SHA-256 of the whole text
// written goes there.
[[nodiscard]] Result<StagedFile> stage_file(const std::filesystem::path& path,
                                            const std::vector<FilePiece>& pieces, int source_fd,
                                            FileAccess access = FileAccess::Default,
                                            std::string* digest = nullptr);
// The SHA-256 of the first `length` bytes of an open file; an error when it has fewer.
[[nodiscard]] Result<std::string> file_sha256(int fd, std::uint64_t length);

// Creates the parent folders, writes a uniquely named temporary file beside the target, flushes
// it to disk and renames it over the target, so a crash leaves the old or the new file whole.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             FileAccess access = FileAccess::Default);
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const Json& value,
                                           FileAccess access = FileAccess::Default);
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path,
                                           const OrderedJson& value,
                                           FileAccess access = FileAccess::Default);

// Renames a file that no longer holds what it should out of the way, to
// "<file>.corrupt-<UTC time>" (a counter added when taken), so a new file never replaces it;
// `what` names the content in the error ("cannot keep the damaged <what> aside: …").
[[nodiscard]] Result<void> move_damaged_file_aside(const std::filesystem::path& path,
                                                   std::string_view what);

// Identity of a file's content on disk, to tell whether a parsed copy is still current. Any
// program can give a file its old size, modification time and (by renaming twice) inode back;
// the change time it cannot set, and every write or rename moves it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  // On a file system that keeps whole seconds only (FAT, exFAT, ext4 with small inodes, some
  // network mounts) a rewrite of the same size within the same second moves neither time: where
  // both times carry no fraction of a second, the SHA-256 of the content is part of the stamp.
  // Empty where the times tell; a content that could not be read gets a text of its own that
  // no other stamp has, so it never passes for current.
  std::string digest;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file now; none when it cannot be examined. A stamp with a digest reads the
// whole file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The stamp of an open file.
std::optional<FileStamp> file_stamp(int fd);
// The stamp of the file open as `fd` as its status `status` gives it (file_stamp(fd) with the
// status the file has now), the digest read from `fd` where the status asks for one.
FileStamp file_stamp_from(int fd, const struct ::stat& status);

// Creates a folder and its missing parents; with OwnerOnly the folder itself gets mode 0700. The
// mode is changed only when it differs, so an existing folder on a read-only file system is fine.
[[nodiscard]] Result<void> create_folder(const std::filesystem::path& path,
                                         FileAccess access = FileAccess::Default);

}  // namespace velk
