#pragma once
// One place for JSON text and JSON files: non-throwing parsing, pretty printing in the program's
// file layout, and whole-file writes that never leave half a file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// parse_json that refuses a text of more than `max_values` values, before building them: a parsed
// value costs memory for each value it holds (each scalar, array and object counts one), so a text
// of many small values costs far more than its length says. `too_many` tells that refusal from
// the others.
[[nodiscard]] Result<CountedJson> parse_json_counted(std::string_view text, std::size_t max_values,
                                                     bool* too_many = nullptr);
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
// A compact text written in pieces: text of the caller's own, and values in compact form.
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
  // The device and inode of a folder.
  using FolderId = std::pair<std::uint64_t, std::uint64_t>;
  // Takes over `fd`, open on the temporary file, which lies in the folder `folder`.
  StagedFile(std::filesystem::path target, std::filesystem::path temporary, int fd,
             FolderId folder);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the temporary file over the target; usable once. When the target's folder was
  // switched for another since the staging (a restore or an import of the private folder), the
  // bytes are written again into the folder now in its place, so the write is not lost.
  [[nodiscard]] Result<void> commit();

 private:
  void discard();
  [[nodiscard]] Result<void> commit_into_switched_folder();
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  FolderId folder_;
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
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file now; none when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The stamp of an open file.
std::optional<FileStamp> file_stamp(int fd);

// Creates a folder and its missing parents; with OwnerOnly the folder itself gets mode 0700. The
// mode is changed only when it differs, so an existing folder on a read-only file system is fine.
[[nodiscard]] Result<void> create_folder(const std::filesystem::path& path,
                                         FileAccess access = FileAccess::Default);

}  // namespace velk
