#include "util/json.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <class J>
std::string dump(const J& value, int indent, bool ascii = false) {
  return value.dump(indent, ' ', ascii, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

namespace {

// Builds the value from parser events, so that nesting depth is bounded and repeated member
// names can be seen (the library's own builder silently keeps the last one).
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Json& root, std::vector<DuplicateMember>* duplicates,
             std::size_t max_values = std::numeric_limits<std::size_t>::max(),
             const JsonStream* stream = nullptr)
      : root_(root), duplicates_(duplicates), max_values_(max_values), stream_(stream) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Frame& top = frames_.back();
    Json::object_t& members = top.node->get_ref<Json::object_t&>();
    if (duplicates_ || stream_) top.last_key = name;
    auto [it, inserted] = members.try_emplace(std::move(name));
    if (!inserted) {
      if (duplicates_) duplicates_->push_back({pointer_of_top(), top.last_key});
      it->second = Json();  // a repeated member keeps its last value
    }
    pending_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t values() const { return values_; }
  bool too_many() const { return too_many_; }

 private:
  struct Frame {
    Json* node;
    std::string segment;   // this container's name or index in its parent (tracking only)
    std::string last_key;  // the member being read (tracking or streaming only)
    bool streamed = false;     // an array whose elements are handed on, not kept
    std::size_t elements = 0;  // elements placed so far, for an array
  };

  Json* place(Json&& value, std::string* segment) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      auto& items = top.node->get_ref<Json::array_t&>();
      if (segment) *segment = std::to_string(top.elements);
      ++top.elements;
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
    if (values_ >= max_values_) {
      error_ = fmt::format("JSON has more than {} values", max_values_);
      too_many_ = true;
      return false;
    }
    ++values_;
    return true;
  }

  bool put(Json&& value) {
    if (!count()) return false;
    if (skipping_ > 0) return true;
    if (skipped_here()) {
      place(Json(nullptr), nullptr);
      return true;
    }
    place(std::move(value), nullptr);
    hand_on_streamed_element();
    return true;
  }

  bool open(Json::value_t type) {
    if (!count()) return false;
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
      skipping_ = 1;
      return true;
    }
    const bool streamed = stream_ && frames_.size() == 1 && type == Json::value_t::array &&
                          streamed_here();
    std::string segment;
    Json* node = place(Json(type), duplicates_ ? &segment : nullptr);
    frames_.push_back({node, std::move(segment), {}, streamed});
    if (streamed && stream_->start) stream_->start();
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    frames_.pop_back();
    hand_on_streamed_element();
    return true;
  }

  // A member of the top-level container that is read but not built.
  bool skipped_here() const {
    if (!stream_ || frames_.size() != 1) return false;
    const Frame& top = frames_.front();
    if (top.node->is_array()) return top.elements >= stream_->kept_elements;
    return std::find(stream_->kept.begin(), stream_->kept.end(), top.last_key) ==
           stream_->kept.end();
  }

  // The member of the top-level container now being read is the streamed one.
  bool streamed_here() const {
    const Frame& top = frames_.front();
    if (top.node->is_array()) return stream_->streamed_element == top.elements;
    return stream_->streamed_member == top.last_key;
  }

  // An element of the streamed array that is complete goes to the reader, and out of the array.
  void hand_on_streamed_element() {
    if (frames_.empty() || !frames_.back().streamed) return;
    auto& items = frames_.back().node->get_ref<Json::array_t&>();
    Json element = std::move(items.back());
    items.clear();
    std::vector<DuplicateMember> inside;
    if (duplicates_) {
      const auto from = duplicates_->begin() + static_cast<std::ptrdiff_t>(element_duplicates_from_);
      inside.assign(std::make_move_iterator(from), std::make_move_iterator(duplicates_->end()));
      duplicates_->erase(from, duplicates_->end());
    }
    if (stream_->element) stream_->element(std::move(element), std::move(inside));
  }

  std::string pointer_of_top() const {
    std::string pointer;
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
  Json* pending_ = nullptr;
  std::size_t max_values_;
  std::size_t values_ = 0;
  bool too_many_ = false;
  std::string error_;
  const JsonStream* stream_;
  std::size_t skipping_ = 0;  // depth inside a container that is read but not built
  std::size_t element_duplicates_from_ = 0;
};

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

Result<Json> parse_with(std::string_view text, std::vector<DuplicateMember>* duplicates,
                        TrailingText trailing = TrailingText::Refused,
                        std::size_t max_values = std::numeric_limits<std::size_t>::max(),
                        std::size_t* values = nullptr, bool* too_many = nullptr,
                        const JsonStream* stream = nullptr) {
  if (auto refused = refused_before_parsing(text, trailing)) return fail(std::move(*refused));
  Json value;
  DomBuilder builder(value, duplicates, max_values, stream);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/trailing == TrailingText::Refused,
                         /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return fail(fmt::format("invalid JSON: {}", ex.what()));
  }
  if (too_many) *too_many = builder.too_many();
  if (!ok) {
    return fail(builder.error().empty() ? std::string("invalid JSON")
                                        : fmt::format("invalid JSON: {}", builder.error()));
  }
  if (values) *values = builder.values();
  return value;
}

// A parse held to `max_values`, its refusal told by kind.
CountedResult counted_parse(std::string_view text, std::size_t max_values,
                            std::vector<DuplicateMember>* duplicates, const JsonStream* stream) {
  bool too_many = false;
  CountedJson parsed;
  auto value = parse_with(text, duplicates, TrailingText::Refused, max_values, &parsed.values,
                          &too_many, stream);
  if (!value) {
    return std::unexpected(JsonRefusal{
        too_many ? JsonRefusal::Kind::TooManyValues : JsonRefusal::Kind::Invalid,
        std::move(value).error()});
  }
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

CountedResult parse_json_counted(std::string_view text, std::size_t max_values) {
  return counted_parse(text, max_values, nullptr, nullptr);
}

Result<Json> parse_json_prefix(std::string_view text) {
  return parse_with(text, nullptr, TrailingText::Ignored);
}

Result<Json> parse_json_allow_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return parse_json(text);
}

CountedResult parse_json_streamed(std::string_view text, const JsonStream& stream,
                                  std::size_t max_values,
                                  std::vector<DuplicateMember>* duplicates) {
  return counted_parse(text, max_values, duplicates, &stream);
}

Result<ParsedJson> parse_json_tracking_duplicates(std::string_view text) {
  ParsedJson parsed;
  VELK_TRY(parsed.value, parse_with(text, &parsed.duplicates));
  return parsed;
}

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

bool numbers_equal(const Json& a, const Json& b) {
  const auto kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (*kind) {
    case NumberKind::Float:
      return a.get<double>() == b.get<double>();
    case NumberKind::NegativeInteger:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::NonNegativeInteger:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  return false;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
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

const Json* json_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

const Json* json_at_pointer(const Json& document, std::string_view pointer) {
  if (pointer.empty()) return &document;
  if (pointer.front() != '/') return nullptr;
  const Json* node = &document;
  std::string token;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    token.clear();
    for (std::size_t i = start; i < end; ++i) {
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

Result<void> check_json_depth(const Json& value, std::size_t enclosing) {
  if (enclosing + json_depth(value) > kMaxJsonDepth) {
    return fail(fmt::format("the value is nested more than {} levels deep", kMaxJsonDepth));
  }
  return {};
}

OrderedJson to_ordered_json(const Json& value) { return OrderedJson(value); }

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
  nlohmann::detail::serializer<Json> writer(counter, ' ', nlohmann::detail::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2, indent);
  return counter->size();
}

namespace {

class SerializingWriter final : public CompactJsonWriter {
 public:
  explicit SerializingWriter(nlohmann::detail::output_adapter_t<char> out)
      : out_(out), serializer_(out, ' ', nlohmann::detail::error_handler_t::replace) {}
  void text(std::string_view piece) override { out_->write_characters(piece.data(), piece.size()); }
  void value(const Json& value) override { serializer_.dump(value, false, true, 0); }

 private:
  nlohmann::detail::output_adapter_t<char> out_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace

std::string compact_json_text(const std::function<void(CompactJsonWriter&)>& write) {
  auto counter = std::make_shared<CountingOutput>();
  {
    SerializingWriter counting(counter);
    write(counting);
  }
  std::string out;
  out.reserve(counter->size());
  SerializingWriter writing{nlohmann::detail::output_adapter<char>(out)};
  write(writing);
  return out;
}

std::string io_error_text(const std::error_code& ec) { return ec.message(); }

std::string errno_text(int err) {
  return io_error_text(std::error_code(err, std::generic_category()));
}

Result<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<Json> read_json_file(const fs::path& path) {
  VELK_TRY(auto text, read_text_file(path));
  return parse_json(text);
}

Result<void> create_folder(const fs::path& path, FileAccess access) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(io_error_text(ec));
  if (access == FileAccess::OwnerOnly) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
      return fail(errno_text(errno));
    }
  }
  return {};
}

fs::path temporary_path_for(const fs::path& target) {
  static std::atomic<unsigned long> counter{0};
  return target.string() + fmt::format(".{}-{}.tmp", ::getpid(), counter++);
}

namespace {

// The process id of a temporary name, or none when the name is not one of ours.
std::optional<long> temporary_name_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || !is_ascii_digits(name.substr(dash + 1)))
    return std::nullopt;
  name = name.substr(0, dash);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view pid = name.substr(dot + 1);
  if (!is_ascii_digits(pid) || pid.size() > 9) return std::nullopt;
  return std::stol(std::string(pid));
}

bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

bool is_temporary_name(std::string_view file_name) {
  return temporary_name_pid(file_name).has_value();
}

void clear_temporary_entries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = temporary_name_pid(it->path().filename().string());
    // A writer that still runs (another copy of the program) may yet rename its file.
    if (!pid || process_runs(*pid)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

StagedFile::StagedFile(fs::path target, fs::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> StagedFile::commit() {
  if (temporary_.empty()) return fail("the staged file was already used");
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(errno_text(err));
  }
  temporary_.clear();
  discard();
  return {};
}

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Copies a byte range of `source` to the end of `target`, in the kernel where it can.
// Hands the bytes [offset, offset + length) of an open file to `use`, a block at a time.
template <class Use>
Result<void> read_blocks(int source, std::uint64_t offset, std::uint64_t length, Use&& use) {
  char buffer[1 << 16];
  auto in = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t got = ::pread(source, buffer, std::min<std::uint64_t>(length, sizeof buffer), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text(errno));
    if (got == 0) return fail("the source file ended early");
    VELK_CHECK(use(std::string_view(buffer, static_cast<std::size_t>(got))));
    in += got;
    length -= static_cast<std::uint64_t>(got);
  }
  return {};
}

Result<void> copy_range(int source, int target, std::uint64_t offset, std::uint64_t length) {
  auto in = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::copy_file_range(source, &in, target, nullptr, length, 0);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail("the source file ended early");
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      return fail(errno_text(errno));
    }
    // Not supported between these files: read and write.
    return read_blocks(source, static_cast<std::uint64_t>(in), length,
                       [&](std::string_view block) { return write_all(target, block); });
  }
  return {};
}

}  // namespace

Result<StagedFile> stage_file(const fs::path& path, std::string_view bytes, FileAccess access) {
  return stage_file(path, std::vector<FilePiece>{FilePiece{bytes}}, -1, access);
}

namespace {

// Creates the temporary file beside `path`, lets `write` fill it, and flushes it to disk.
template <class Write>
Result<StagedFile> stage_with(const fs::path& path, FileAccess access, Write&& write) {
  if (path.has_parent_path()) VELK_CHECK(create_folder(path.parent_path()));

  mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  struct stat existing {};
  if (access == FileAccess::Default && ::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0777;
  }
  const fs::path tmp = temporary_path_for(path);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  StagedFile staged(path, tmp, fd);  // removes the temporary file on every early return
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we asked for
  VELK_CHECK(write(fd));
  if (::fsync(fd) != 0) return fail(errno_text(errno));
  return staged;
}

// The serializer's output, written to a file through a buffer of a fixed size: the buffer never
// grows, so writing a large value costs no more memory than writing a small one.
class FileOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  void write_character(char c) override {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void write_characters(const char* s, std::size_t length) override {
    if (length > buffer_.size() - used_) flush();
    if (length >= buffer_.size()) {
      write(std::string_view(s, length));
      return;
    }
    std::memcpy(buffer_.data() + used_, s, length);
    used_ += length;
  }
  Result<void> finish() {
    flush();
    if (error_) return fail(*error_);
    return {};
  }

 private:
  void flush() {
    write(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }
  void write(std::string_view bytes) {
    if (!error_ && !bytes.empty()) {
      if (auto written = write_all(fd_, bytes); !written) error_ = written.error();
    }
  }
  int fd_;
  std::array<char, 8192> buffer_;
  std::size_t used_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<StagedFile> stage_file(const fs::path& path, const std::vector<FilePiece>& pieces,
                              int source_fd, FileAccess access, std::string* digest) {
  return stage_with(path, access, [&](int fd) -> Result<void> {
    if (!digest) {
      for (const FilePiece& piece : pieces) {
        VELK_CHECK(piece.from_source ? copy_range(source_fd, fd, piece.offset, piece.length)
                                     : write_all(fd, piece.text));
      }
      return {};
    }
    // The copied ranges pass through here to be counted in the digest.
    Sha256 hash;
    const auto write = [&](std::string_view bytes) {
      hash.update(bytes);
      return write_all(fd, bytes);
    };
    for (const FilePiece& piece : pieces) {
      VELK_CHECK(piece.from_source ? read_blocks(source_fd, piece.offset, piece.length, write)
                                   : write(piece.text));
    }
    *digest = hash.finish();
    return {};
  });
}

Result<std::string> file_sha256(int fd, std::uint64_t length) {
  Sha256 hash;
  VELK_CHECK(read_blocks(fd, 0, length, [&](std::string_view block) -> Result<void> {
    hash.update(block);
    return {};
  }));
  return hash.finish();
}

Result<StagedFile> stage_pretty_json(const fs::path& path, const Json::object_t& members,
                                     FileAccess access) {
  return stage_with(path, access, [&](int fd) -> Result<void> {
    auto out = std::make_shared<FileOutput>(fd);
    nlohmann::detail::serializer<Json> writer(out, ' ', nlohmann::detail::error_handler_t::replace);
    if (members.empty()) {
      out->write_characters("{}\n", 3);
      return out->finish();
    }
    out->write_characters("{\n", 2);
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it != members.begin()) out->write_characters(",\n", 2);
      out->write_characters("  ", 2);
      writer.dump(Json(it->first), false, false, 0);
      out->write_characters(": ", 2);
      writer.dump(it->second, /*pretty_print=*/true, /*ensure_ascii=*/false, 2, 2);
    }
    out->write_characters("\n}\n", 3);
    return out->finish();
  });
}

Result<StagedFile> stage_file_in_pieces(const fs::path& path, const TextPieceWriter& write,
                                        FileAccess access) {
  return stage_with(path, access, [&](int fd) -> Result<void> {
    FileOutput out(fd);
    write([&](std::string_view piece) { out.write_characters(piece.data(), piece.size()); });
    return out.finish();
  });
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileAccess access) {
  VELK_TRY(StagedFile staged, stage_file(path, bytes, access));
  return staged.commit();
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec), {}};
}

// Whether the times of a regular file cannot tell a rewrite within their second.
bool needs_digest(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
}

}  // namespace

FileStamp file_stamp_from(int fd, const struct stat& st) {
  FileStamp stamp = stamp_of(st);
  if (!needs_digest(st)) return stamp;
  if (auto digest = file_sha256(fd, static_cast<std::uint64_t>(st.st_size))) {
    stamp.digest = std::move(*digest);
  } else {
    static std::atomic<std::uint64_t> unread{0};
    stamp.digest = fmt::format("unread-{}", ++unread);
  }
  return stamp;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!needs_digest(st)) return stamp_of(st);
  // Opened without waiting: a regular file a moment ago may be a FIFO now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return file_stamp_from(-1, st);
  struct stat opened {};
  std::optional<FileStamp> stamp;
  if (::fstat(fd, &opened) == 0) stamp = file_stamp_from(fd, opened);
  ::close(fd);
  return stamp;
}

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_stamp_from(fd, st);
}

Result<void> write_json_file(const fs::path& path, const Json& value, FileAccess access) {
  return write_file_atomic(path, pretty_json(value), access);
}

Result<void> write_json_file(const fs::path& path, const OrderedJson& value, FileAccess access) {
  return write_file_atomic(path, pretty_json(value), access);
}

Result<void> move_damaged_file_aside(const fs::path& path, std::string_view what) {
  constexpr int kAsideAttempts = 100;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  const std::string base = path.string() + ".corrupt-" + stamp;
  for (int n = 1; n <= kAsideAttempts; ++n) {
    const fs::path target = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    std::error_code ec;
    const auto type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::not_found) {
      fs::rename(path, target, ec);
      if (ec) return fail(io_error_text(ec));
      return {};
    }
    // Only a name that is taken may be passed over; any other failure ends the search.
    if (ec) return fail(fmt::format("cannot keep the damaged {} aside: {}", what, io_error_text(ec)));
  }
  return fail(fmt::format("cannot keep the damaged {} aside: no free name", what));
}

}  // namespace velk
