#pragma once
// Whole files: read as bytes or JSON, written through a temporary file beside the target that is
// renamed into place (at once, or staged for the caller to commit), the one pattern of temporary
// names and their clean-up, folders made with their mode, and damaged files kept aside.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velk {

enum class FileAccess { Default, OwnerOnly };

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
// the caller has checked is the file it means). The SHA-256 of the whole text written goes to
// `digest`, so the caller can tell later whether the file is still what it wrote.
[[nodiscard]] Result<StagedFile> stage_file(const std::filesystem::path& path,
                                            const std::vector<FilePiece>& pieces, int source_fd,
                                            std::string& digest,
                                            FileAccess access = FileAccess::Default);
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

// Creates a folder and its missing parents; with OwnerOnly the folder itself gets mode 0700. The
// mode is changed only when it differs, so an existing folder on a read-only file system is fine.
[[nodiscard]] Result<void> create_folder(const std::filesystem::path& path,
                                         FileAccess access = FileAccess::Default);

}  // namespace velk
