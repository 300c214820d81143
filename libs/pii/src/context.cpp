#include "nimbrel/pii/context.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace nimbrel::pii {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string lower_window(std::string_view window) {
    const bool ascii =
        std::all_of(window.begin(), window.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    if (ascii) {
        out.resize(window.size());
        std::transform(window.begin(), window.end(), out.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        return out;
    }
    // Full lower-casing with the root locale; ill-formed bytes (which a detector
    // should never see) come out as U+FFFD rather than failing the test.
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(window.size()));
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(window.data(), static_cast<int32_t>(window.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) out.assign(window);
    return out;
}

}  // namespace

std::pair<std::size_t, std::size_t> context_window(std::string_view text, std::size_t start, std::size_t end) {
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
        std::transform(raw.begin(), raw.end(), buffer.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        return found_in(std::string_view(buffer.data(), raw.size()));
    }
    return found_in(lower_window(raw));
}

std::uint32_t lists_with_possible_context(std::string_view text,
                                          std::span<const std::span<const std::string_view>> lists) {
    // Every window is lowered byte for byte as ASCII when the text is ASCII,
    // so a keyword in a lowered window is a keyword in the folded text.
    if (lists.size() > 32) return ~std::uint32_t{0};
    const std::uint32_t every = lists.size() == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << lists.size()) - 1;
    std::uint32_t found = 0;
    // The keywords bucketed by their first two bytes (folded): head[pair] the
    // first of a chain through next[], kNone ending it. A position is then
    // mostly one table look-up.
    constexpr std::uint8_t kNone = 0xFF;
    constexpr std::size_t kMaxKeywords = 128;
    std::array<std::uint8_t, 128 * 128> head;
    head.fill(kNone);
    std::array<std::uint8_t, kMaxKeywords> next{};
    std::array<std::uint8_t, kMaxKeywords> list_of{};
    std::array<std::string_view, kMaxKeywords> word{};
    std::size_t count = 0;
    bool letters_first = true;
    for (std::size_t l = 0; l < lists.size(); ++l) {
        for (std::string_view k : lists[l]) {
            const bool ascii =
                std::all_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (k.size() < 2 || !ascii) {
                found |= std::uint32_t{1} << l;
                continue;
            }
            if (count == kMaxKeywords) return every;
            const auto b = static_cast<unsigned char>(k[0]);
            letters_first = letters_first && static_cast<unsigned char>((b | 0x20) - 'a') < 26;
            const std::size_t pair = b * 128u + static_cast<unsigned char>(k[1]);
            word[count] = k;
            list_of[count] = static_cast<std::uint8_t>(l);
            next[count] = head[pair];
            head[pair] = static_cast<std::uint8_t>(count);
            ++count;
        }
    }
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    while (i < text.size() && found != every) {
        // Keywords that all begin with a letter begin nowhere in a block without
        // letters and non-ASCII bytes; digit runs are such blocks, and the test
        // of a whole block runs branch-free.
        if (letters_first && i % kBlock == 0 && i + kBlock <= text.size()) {
            unsigned hit = 0;
            for (std::size_t j = 0; j < kBlock; ++j) {
                const auto b = static_cast<unsigned char>(text[i + j]);
                hit |= static_cast<unsigned>(static_cast<unsigned char>((b | 0x20) - 'a') < 26) | (b >> 7);
            }
            if (hit == 0) {
                i += kBlock;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(fold(text[i]));
        if (c >= 0x80) return every;
        // A keyword is two bytes at least; the text's last byte begins none.
        if (i + 1 == text.size()) break;
        const auto d = static_cast<unsigned char>(fold(text[i + 1]));
        if (d < 0x80) {
            for (std::uint8_t w = head[c * 128u + d]; w != kNone; w = next[w]) {
                const std::uint32_t bit = std::uint32_t{1} << list_of[w];
                const std::string_view k = word[w];
                if ((found & bit) != 0 || k.size() > text.size() - i) continue;
                std::size_t j = 2;
                while (j < k.size() && fold(text[i + j]) == k[j]) ++j;
                if (j == k.size()) found |= bit;
            }
        }
        ++i;
    }
    return found;
}

bool may_have_context(std::string_view text, std::span<const std::string_view> keywords) {
    const std::span<const std::string_view> one[] = {keywords};
    return lists_with_possible_context(text, one) != 0;
}

}  // namespace nimbrel::pii
