#include "nimbrel/pii/context.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <string>

namespace nimbrel::pii {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string lower_window(std::string_view window) {
  const bool ascii = std::all_of(window.begin(), window.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out.resize(window.size());
    std::transform(window.begin(), window.end(), out.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
  }
  // Full lower-casing with the root locale; ill-formed bytes (which a detector
  // should never see) come out as U+FFFD rather than failing the test.
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(window.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(window.data(), static_cast<int32_t>(window.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) out.assign(window);
  return out;
}

}  // namespace

std::pair<std::size_t, std::size_t> context_window(std::string_view text, std::size_t start,
                                                   std::size_t end) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  std::size_t first = start < kContextMargin ? 0 : start - kContextMargin;
  while (first > 0 && is_continuation(text[first])) --first;
  std::size_t last = std::min(text.size(), end + kContextMargin);
  while (last < text.size() && is_continuation(text[last])) ++last;
  return {first, last};
}

bool has_context(std::string_view text, std::size_t start, std::size_t end,
                 std::span<const std::string_view> keywords) {
  const auto [first, last] = context_window(text, start, end);
  const std::string_view raw = text.substr(first, last - first);
  auto found_in = [&](std::string_view window) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return window.find(k) != std::string_view::npos; });
  };
  // Digit-heavy text calls this for thousands of matches: an ASCII window
  // of ordinary size is lowered on the stack, without an allocation.
  std::array<char, 256> buffer;
  if (raw.size() <= buffer.size() &&
      std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::transform(raw.begin(), raw.end(), buffer.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return found_in(std::string_view(buffer.data(), raw.size()));
  }
  return found_in(lower_window(raw));
}

bool may_have_context(std::string_view text, std::span<const std::string_view> keywords) {
  // Every window is lowered byte for byte as ASCII when the text is ASCII,
  // so a keyword in a lowered window is a keyword in the folded text.
  std::array<bool, 256> first{};
  for (std::string_view k : keywords) {
    if (k.empty()) return true;
    for (char c : k)
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    first[static_cast<unsigned char>(k.front())] = true;
  }
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Keywords that all begin with a letter begin nowhere in a block without
  // letters and non-ASCII bytes; digit runs are such blocks, and the test of
  // a whole block runs branch-free.
  const bool letters_first = std::all_of(keywords.begin(), keywords.end(), [](std::string_view k) {
    return static_cast<unsigned char>((k.front() | 0x20) - 'a') < 26;
  });
  constexpr std::size_t kBlock = 64;
  std::size_t start = 0;
  if (letters_first) {
    for (; start + kBlock <= text.size(); start += kBlock) {
      unsigned hit = 0;
      for (std::size_t j = 0; j < kBlock; ++j) {
        const auto b = static_cast<unsigned char>(text[start + j]);
        hit |= static_cast<unsigned>(static_cast<unsigned char>((b | 0x20) - 'a') < 26) | (b >> 7);
      }
      if (hit != 0) break;
    }
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    if (!first[static_cast<unsigned char>(fold(c))]) continue;
    for (std::string_view k : keywords) {
      if (k.size() > text.size() - i) continue;
      std::size_t j = 0;
      while (j < k.size() && fold(text[i + j]) == k[j]) ++j;
      if (j == k.size()) return true;
    }
  }
  return false;
}

}  // namespace nimbrel::pii
