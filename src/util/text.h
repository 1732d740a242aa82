// Unicode text helpers for file names, metadata values, settings and stored records: UTF-8
// validation and lossy decoding, White_Space trimming, full case mapping (through ICU) and
// byte limits that respect character boundaries. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvelline::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid sequence with U+FFFD
// (the "substitution of maximal subparts" practice, as most UTF-8 decoders do).
std::string lossy_utf8(std::string_view bytes);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends. Input must be valid UTF-8.
std::string_view trim(std::string_view utf8);

// True when the text is empty or made only of White_Space characters.
bool is_blank(std::string_view utf8);

// Full Unicode case mapping ("ß" -> "SS"), independent of the locale. Input is decoded
// lossily first, so the result is always valid UTF-8.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

// A form in which two names are equal whenever a file system that ignores case could take
// them for one: by the simple upper- or lower-case mapping of each character (exFAT, NTFS,
// FAT), or by full case folding with normalisation (case-folding folders). Coarser than each
// of them: "straße" and "STRASSE" fold alike, as do "IMG_ς" and "IMG_σ", and "ı" and "i".
std::string fold_every_case(std::string_view utf8);

// The longest prefix of `utf8` of at most `max_bytes` bytes that ends on a character
// boundary. Input must be valid UTF-8.
std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes);

// Decodes the code point starting at `pos` and advances `pos` past it. Bytes that are not
// valid UTF-8 give U+FFFD and advance past their maximal invalid subpart; at or past the end
// it gives U+FFFD and leaves `pos` at the end. Never reads outside `utf8`.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// Number of code points in valid UTF-8.
std::size_t count_code_points(std::string_view utf8);

}  // namespace quarvelline::text
