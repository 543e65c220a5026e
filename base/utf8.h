#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellumo {

// Decodes one code point at `pos` and advances past it. An ill-formed sequence (bad lead byte,
// missing continuation, overlong form, surrogate, beyond U+10FFFF) yields -1 and advances one byte,
// so the caller can treat that single byte as undecodable.
int32_t decodeUtf8(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` (which must be a valid scalar value).
void appendUtf8(std::string& out, char32_t cp);

// `s` with each undecodable byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// The longest start of `s` of at most `maxBytes` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);

// True for Unicode white space: the ASCII spaces, U+0085, U+00A0 and the space separators.
bool isUnicodeSpace(int32_t cp);

// `s` without Unicode white space at either end.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace vellumo
