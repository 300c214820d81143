#pragma once
// The keyword test that keeps ordinary numbers (dates, order numbers) from
// being reported as identifiers: a keyword must occur near the match.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace nimbrel::pii {

// Bytes on each side of a match that the keyword test looks at.
inline constexpr std::size_t kContextMargin = 40;

// The byte range [first, second) around the match [start, end): the match
// widened by kContextMargin bytes each side, clipped to the text and widened
// further to whole UTF-8 characters.
std::pair<std::size_t, std::size_t> context_window(std::string_view text, std::size_t start, std::size_t end);

// True when one of the (lower-case) keywords occurs as a plain substring of
// the lower-cased context window. No word-boundary test: "ein" counts inside
// "protein".
bool has_context(std::string_view text, std::size_t start, std::size_t end, std::span<const std::string_view> keywords);

// False only when has_context(text, start, end, keywords) is false for every
// span of the text: no keyword occurs in the text with ASCII letters folded.
// Full Unicode lower-casing is not bounded by that fold, so a text with a
// non-ASCII byte (or a list with a non-ASCII or empty keyword) answers true.
bool may_have_context(std::string_view text, std::span<const std::string_view> keywords);

// may_have_context for each of up to 32 lists at once, in one pass: bit i
// for lists[i] (every bit when there are more lists).
std::uint32_t lists_with_possible_context(std::string_view text,
                                          std::span<const std::span<const std::string_view>> lists);

}  // namespace nimbrel::pii
