// The strict reader of the update manifest: every record as an object or as an array of its
// values, declared keys once each, exact types, and error texts that say where reading stopped.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "commands/update.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace {

// enter() raises the depth before comparing, so 128 nested objects or arrays are accepted and the
// 129th is refused. skip_value() calls itself once per level, and without this bound a deeply
// nested unknown member could exhaust the call stack.
constexpr int kRecursionLimit = 128;

// Thrown by Reader::error() and caught in parse_manifest(). It carries the bare message only; the
// place is worked out afterwards from where the reader stopped.
struct ReadError {
  std::string message;
};

// What a value of the wrong type turned out to be.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string float_text(double value) {
  std::string text = shortest_double_text(value);
  // A text of digits alone gets ".0", so an error message cannot show a floating point value as if
  // it were an integer. The "n" in the search set keeps the suffix off texts such as "inf" and
  // "nan".
  if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";
  return text;
}

// Only the member that matches `kind` holds the value. Negative means strictly below zero, and
// Float also covers integers too large for the 64-bit types.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string found() const {
    switch (kind) {
      case Kind::Unsigned: return fmt::format("integer `{}`", u);
      case Kind::Negative: return fmt::format("integer `{}`", i);
      case Kind::Float: return fmt::format("floating point `{}`", float_text(f));
    }
    return {};
  }
};

// A single forward pass over the text, without building a tree: read_manifest(), read_assets() and
// read_asset() hand their field tables to record(), which calls back for each value as it meets
// it. Any problem throws through error() and ends the read, so a reader serves one document. The
// error methods rely on pos_ standing just past the offending byte, which is why many branches
// advance it right before they fail.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Manifest document() {
    Manifest manifest = read_manifest();
    skip_ws();
    if (pos_ < s_.size()) {
      // Counts the surplus byte as read, so that the reported column names it and not the byte
      // before.
      ++pos_;
      error("trailing characters");
    }
    return manifest;
  }

  std::string located(const std::string& message) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, pos_ - line_start);
  }

 private:
  [[noreturn]] void error(std::string message) { throw ReadError{std::move(message)}; }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // --- JSON syntax ---

  void literal(std::string_view rest) {
    // The caller has already consumed the first letter, so `rest` is "ull", "rue" or "alse". A
    // text cut short reports the end of input, a differing letter "expected ident".
    for (char c : rest) {
      if (at_end()) error("EOF while parsing a value");
      if (s_[pos_++] != c) error("expected ident");
    }
  }

  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) error("EOF while parsing a string");
      const auto digit = hex_digit_value(s_[pos_++]);
      if (!digit) error("invalid escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14, then 14 * 16 +
      // 9 = 233.
      value = value * 16 + *digit;
    }
    return value;
  }

  // Reads a string whose opening quote is next.
  std::string string() {
    // Skips the opening quote without testing it, so every caller must have seen it first.
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) error("EOF while parsing a string");
      const char c = s_[pos_++];
      if (c == '"') break;
      // The cast matters where char is signed: bytes of multi-byte characters would be negative
      // there and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) error("EOF while parsing a string");
      switch (s_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              error("unexpected end of hex escape");
            }
            pos_ += 2;
            const char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          error("invalid escape");
      }
    }
    // Raw bytes were copied unchecked above, so the whole decoded string is tested here; the error
    // position is therefore just past the closing quote.
    if (!is_valid_utf8(out)) error("invalid unicode code point");
    return out;
  }

  Number number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) error("EOF while parsing a value");
    const auto digit = [&] { return !at_end() && is_ascii_digit(peek()); };
    if (!digit()) {
      ++pos_;
      error("invalid number");
    }
    // A zero may not be followed by another digit, so "01" is refused while "0" and "0.5" pass.
    if (peek() == '0') {
      ++pos_;
      if (digit()) error("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) error("EOF while parsing a value");
      if (!digit()) {
        ++pos_;
        error("invalid number");
      }
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) error("EOF while parsing a value");
      if (!digit()) {
        ++pos_;
        error("invalid number");
      }
      while (digit()) ++pos_;
    }
    // strtod needs a terminated string, which a slice of the view does not provide.
    const std::string text(s_.substr(start, pos_ - start));
    Number n;
    if (integral) {
      if (negative) {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.i);
        if (ec == std::errc() && p == text.data() + text.size()) {
          n.kind = Number::Kind::Negative;
          if (n.i == 0) {  // "-0" is the unsigned zero
            n.kind = Number::Kind::Unsigned;
            n.u = 0;
          }
          return n;
        }
      } else {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.u);
        if (ec == std::errc() && p == text.data() + text.size()) return n;
      }
    }
    // Reached by numbers with a fraction or exponent, and by integers that from_chars found out of
    // range: 18446744073709551616, one above the 64-bit maximum, becomes a Float.
    n.kind = Number::Kind::Float;
    n.f = std::strtod(text.c_str(), nullptr);
    // A number such as 1e999 turns into infinity and is refused, even inside a member that is only
    // skipped.
    if (!std::isfinite(n.f)) error("number out of range");
    return n;
  }

  // Paired with leave() on each normal way out of an object or array. Errors skip leave(), which
  // does no harm because the read is over.
  void enter() {
    if (++depth_ > kRecursionLimit) error("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // Reads any value and throws it away; it must be well-formed.
  void skip_value() {
    skip_ws();
    if (at_end()) error("EOF while parsing a value");
    switch (peek()) {
      // Skipped strings and numbers go through the same readers as wanted ones, so a bad escape in
      // an unknown member still fails the manifest.
      case '"': (void)string(); return;
      case 'n': ++pos_; literal("ull"); return;
      case 't': ++pos_; literal("rue"); return;
      case 'f': ++pos_; literal("alse"); return;
      case '[': {
        enter();
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') {
          ++pos_;
          leave();
          return;
        }
        for (;;) {
          skip_value();
          skip_ws();
          if (at_end()) error("EOF while parsing a list");
          const char c = s_[pos_++];
          if (c == ']') break;
          if (c != ',') error("expected `,` or `]`");
          // Looks past the comma for a closing bracket; otherwise skip_value() would report "[1,]"
          // as "expected value" instead of a trailing comma.
          skip_ws();
          if (!at_end() && peek() == ']') {
            ++pos_;
            error("trailing comma");
          }
        }
        leave();
        return;
      }
      case '{': {
        enter();
        ++pos_;
        bool first = true;
        for (;;) {
          if (!object_next(first)) break;
          (void)string();
          colon();
          skip_value();
        }
        leave();
        return;
      }
      default:
        if (peek() == '-' || is_ascii_digit(peek())) {
          (void)number();
          return;
        }
        ++pos_;
        error("expected value");
    }
  }

  // Reads a value that is not what was expected and names what it is.
  std::string found_text() {
    skip_ws();
    if (at_end()) error("EOF while parsing a value");
    switch (peek()) {
      case '"': return describe_string(string());
      case 'n': ++pos_; literal("ull"); return "null";
      case 't': ++pos_; literal("rue"); return "boolean `true`";
      case 'f': ++pos_; literal("alse"); return "boolean `false`";
      // Only the opening bracket is consumed, since the caller's error ends the read; the reported
      // column is that of the bracket.
      case '[': ++pos_; return "sequence";
      case '{': ++pos_; return "map";
      default:
        if (peek() == '-' || is_ascii_digit(peek())) return number().found();
        ++pos_;
        error("expected value");
    }
  }

  [[noreturn]] void wrong_type(std::string_view expected) {
    // Must run before error(), because it moves pos_ over the value that the position refers to.
    // If that value is itself malformed, its syntax error is thrown instead of the type error.
    const std::string found = found_text();
    error(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // Before each member of an object: true when a key follows (its quote is next), false when
  // the object has ended (its brace consumed).
  bool object_next(bool& first) {
    skip_ws();
    if (at_end()) error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return false;
    }
    // The caller starts `first` as true and passes the same variable each time. It is cleared
    // below once a member is met, and from then on a comma is demanded before the next key.
    if (!first) {
      if (peek() != ',') {
        ++pos_;
        error("expected `,` or `}`");
      }
      ++pos_;
      skip_ws();
      if (at_end()) error("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        error("trailing comma");
      }
    }
    first = false;
    if (peek() != '"') {
      ++pos_;
      error("key must be a string");
    }
    return true;
  }

  void colon() {
    skip_ws();
    if (at_end()) error("EOF while parsing an object");
    if (s_[pos_++] != ':') error("expected `:`");
  }

  // --- typed fields ---

  std::string string_field() {
    // A null is not accepted here and gives "invalid type: null, expected a string".
    skip_ws();
    if (at_end()) error("EOF while parsing a value");
    if (peek() == '"') return string();
    wrong_type("a string");
  }

  std::optional<std::string> optional_string_field() {
    skip_ws();
    // An explicit null gives the same empty result as an absent member, but record() still marks
    // the field as seen, so a second occurrence is a duplicate. At the end of input,
    // string_field() raises the error.
    if (!at_end() && peek() == 'n') {
      ++pos_;
      literal("ull");
      return std::nullopt;
    }
    return string_field();
  }

  std::uint64_t u64_field() {
    skip_ws();
    if (at_end()) error("EOF while parsing a value");
    if (peek() == '-' || is_ascii_digit(peek())) {
      const Number n = number();
      // Only the Unsigned kind passes: -5 is an "invalid value", whereas 1e3 is an "invalid type"
      // although it is whole, because its exponent makes it a Float. "-0" passes as 0.
      if (n.kind == Number::Kind::Unsigned) return n.u;
      if (n.kind == Number::Kind::Negative) {
        error(fmt::format("invalid value: {}, expected u64", n.found()));
      }
      error(fmt::format("invalid type: {}, expected u64", n.found()));
    }
    wrong_type("u64");
  }

  // A record with N declared fields of which the first `required` are required (the others are
  // optional); `read(i)` reads the value of field i.
  template <std::size_t N, class ReadField>
  void record(std::string_view name, const std::array<std::string_view, N>& fields,
              std::size_t required, ReadField read) {
    // `read` must consume exactly one value, and the required fields must come first in `fields`,
    // since `required` is a plain count.
    skip_ws();
    if (at_end()) error("EOF while parsing a value");
    if (peek() == '{') {
      enter();
      ++pos_;
      std::array<bool, N> seen{};
      bool first = true;
      while (object_next(first)) {
        const std::string key = string();
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
          if (fields[i] == key) index = i;
        }
        // An index of N marks an unknown key, whose value is skipped and which may repeat.
        // Duplicates are caught before the colon, so the position is that of the second key.
        if (index < N && seen[index]) error(fmt::format("duplicate field `{}`", key));
        colon();
        if (index < N) {
          read(index);
          seen[index] = true;
        } else {
          skip_value();
        }
      }
      leave();
      // Checked once the object is closed, so the position is just past the brace and the first
      // absent field in declared order is named.
      for (std::size_t i = 0; i < required; ++i) {
        if (!seen[i]) error(fmt::format("missing field `{}`", fields[i]));
      }
      return;
    }
    if (peek() == '[') {
      enter();
      ++pos_;
      std::size_t count = 0;
      // In the array form the position decides the field. A closing bracket may come early: a
      // manifest array of two values satisfies `required` = 2 and leaves the two optional texts
      // empty.
      for (; count < N; ++count) {
        skip_ws();
        if (at_end()) error("EOF while parsing a list");
        if (peek() == ']') break;
        if (count > 0) {
          if (peek() != ',') {
            ++pos_;
            error("expected `,` or `]`");
          }
          ++pos_;
          skip_ws();
          if (at_end()) error("EOF while parsing a list");
          if (peek() == ']') {
            ++pos_;
            error("trailing comma");
          }
        }
        read(count);
      }
      skip_ws();
      if (at_end()) error("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
      } else {
        ++pos_;
        // The loop stops short of N values only at a closing bracket, so all N have been read
        // here. A comma then announces one value too many.
        error(count == N && s_[pos_ - 1] == ',' ? "trailing characters" : "expected `,` or `]`");
      }
      leave();
      // An asset array of three values fails with "invalid length 3, expected struct ManifestAsset
      // with 4 elements".
      if (count < required) {
        error(fmt::format("invalid length {}, expected {} with {} elements", count, name, N));
      }
      return;
    }
    wrong_type(name);
  }

  ManifestAsset read_asset() {
    ManifestAsset asset;
    static constexpr std::array<std::string_view, 4> kFields = {"file", "size", "sha256", "url"};
    // The case numbers are indexes into kFields, and the last field falls to `default`, so the
    // table and the switch must change together. The contents are not judged here: an empty string
    // or a size of 0 is read like any other.
    record("struct ManifestAsset", kFields, 4, [&](std::size_t i) {
      switch (i) {
        case 0: asset.file = string_field(); break;
        case 1: asset.size = u64_field(); break;
        case 2: asset.sha256 = string_field(); break;
        default: asset.url = string_field(); break;
      }
    });
    return asset;
  }

  ManifestAssets read_assets() {
    ManifestAssets assets;
    static constexpr std::array<std::string_view, 3> kFields = {"macos", "windows", "linux"};
    // All three platforms are required, so a manifest lacking one is refused on each of them.
    record("struct ManifestAssets", kFields, 3, [&](std::size_t i) {
      switch (i) {
        case 0: assets.macos = read_asset(); break;
        case 1: assets.windows = read_asset(); break;
        default: assets.linux = read_asset(); break;
      }
    });
    return assets;
  }

  Manifest read_manifest() {
    Manifest manifest;
    static constexpr std::array<std::string_view, 4> kFields = {"latest", "assets", "message",
                                                                 "downgrade_reason"};
    // The 2 makes "latest" and "assets" required; a new required field has to go before "message",
    // with the count and the case numbers adjusted.
    record("struct Manifest", kFields, 2, [&](std::size_t i) {
      switch (i) {
        case 0: manifest.latest = string_field(); break;
        case 1: manifest.assets = read_assets(); break;
        case 2: manifest.message = optional_string_field(); break;
        default: manifest.downgrade_reason = optional_string_field(); break;
      }
    });
    return manifest;
  }

  // A view of the caller's text, which must outlive the reader; the strings in the manifest are
  // copies.
  std::string_view s_;
  // Index of the next unread byte; after an error it also tells located() where reading stopped.
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  // Declared outside the try block so that the handler can still ask it for the position. Only
  // ReadError becomes a failed result; other exceptions pass through to the caller.
  Reader reader(body);
  try {
    return reader.document();
  } catch (const ReadError& e) {
    return fail(reader.located(e.message));
  }
}

}  // namespace velk
