#pragma once
// One place for JSON text and JSON files: non-throwing parsing, pretty printing in the program's
// file layout, and whole-file writes that never leave half a file behind.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velk {

// Untyped values keep object members in byte order of their keys.
using Json = nlohmann::json;
// Records with a declared member order.
using OrderedJson = nlohmann::ordered_json;

enum class FileAccess { Default, OwnerOnly };

// Parses exactly one JSON value; a leading byte-order mark and trailing text are errors.
[[nodiscard]] Result<Json> parse_json(std::string_view text);
// Like parse_json, but a leading UTF-8 byte-order mark is skipped.
[[nodiscard]] Result<Json> parse_json_allow_bom(std::string_view text);

// Two-space indent and a trailing newline; invalid UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string pretty_json(const Json& value);
[[nodiscard]] std::string pretty_json(const OrderedJson& value);
// Compact form, same replacement rule.
[[nodiscard]] std::string compact_json(const Json& value);
[[nodiscard]] std::string compact_json(const OrderedJson& value);

// The operating system's message for an I/O failure on `path`.
[[nodiscard]] std::string io_error_text(const std::error_code& ec);

// Reads a whole file as bytes.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);
// Reads and parses a whole file (a leading byte-order mark is an error).
[[nodiscard]] Result<Json> read_json_file(const std::filesystem::path& path);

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

// Creates a folder and its missing parents; with OwnerOnly the folder itself gets mode 0700.
[[nodiscard]] Result<void> create_folder(const std::filesystem::path& path,
                                         FileAccess access = FileAccess::Default);

}  // namespace velk
