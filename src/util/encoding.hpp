#pragma once
// Small text encoders shared by the sign-in, the digests, the install identifiers and the
// network layer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velk {

// URL-safe base64 (RFC 4648 section 5) without padding.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Strict URL-safe base64: the length is a multiple of four, padding canonical, no stray bits.
[[nodiscard]] std::optional<std::string> base64url_decode_strict(std::string_view text);

// RFC 4648 Base32 (upper-case alphabet) without its "=" padding, cut to at most `cut` characters.
[[nodiscard]] std::string base32_encode_trimmed(std::string_view bytes,
                                                std::optional<std::size_t> cut = std::nullopt);
// Strict RFC 4648 Base32: upper-case alphabet only, length a multiple of eight, canonical padding
// and zero leftover bits.
[[nodiscard]] std::optional<std::string> base32_decode_strict(std::string_view text);
// Percent-encoding of every byte but the unreserved A-Z a-z 0-9 "-" "." "_" "~" (upper-case hex).
[[nodiscard]] std::string percent_encode_unreserved(std::string_view text);

// Two lower-case hexadecimal digits per byte, in byte order.
[[nodiscard]] std::string hex_lower(std::string_view bytes);
// The value of one hexadecimal digit (either case), or none.
[[nodiscard]] std::optional<unsigned> hex_digit_value(char c);

// The payload of a JSON Web Token, decoded and parsed; its signature is not checked.
[[nodiscard]] std::optional<Json> decode_jwt_payload(std::string_view token);

}  // namespace velk
