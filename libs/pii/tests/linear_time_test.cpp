// The detector must stay linear on hostile input: a scan of 8 MiB of
// digit-heavy near-matches may take about eight times as long as 1 MiB, not
// sixty-four. Compares a ratio, never an absolute time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/pattern/testing/linearity.hpp"
#include "nimbrel/pii/pii_detector.hpp"

namespace nimbrel::pii {
namespace {

// Six equal parts: an unbroken digit run; digit groups glued by the
// separators the patterns accept; near-matches of every rule beside their
// keywords (so the context test runs constantly); groups of non-ASCII digits
// and accented letters; one endless run of four-digit groups (the Aadhaar
// pattern's open repetition); and MRZ-shaped lines that never quite close.
std::string digit_heavy_text(std::size_t bytes) {
    const std::size_t part = bytes / 6;
    std::string out;
    out.reserve(bytes + 256);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&](std::size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>((state >> 33) % n);
    };
    auto fill = [&](std::size_t limit, auto&& piece) {
        const std::size_t stop = out.size() + limit;
        while (out.size() < stop) piece();
    };

    fill(part, [&] { out += static_cast<char>('0' + next(10)); });

    static const std::string_view kGlue[] = {" ", "-", "/", ".", "(", ")", "+", "", "", "\n"};
    fill(part, [&] {
        const std::size_t len = 1 + next(5);
        for (std::size_t i = 0; i < len; ++i) out += static_cast<char>('0' + next(10));
        out += kGlue[next(std::size(kGlue))];
    });

    static const std::string_view kNear[] = {
        "passport A123456 ",
        "dob 12/05/199 ",
        "ein 12-345678 ",
        "medicare 1EG4TE5MK7 ",
        "lic# 123456 ",
        "4111 1111 1111 111 ",
        "routing 02100002 ",
        "GB82WEST1234 ",
        "27AAPFU0939F1Z ",
        "(555) 123-456 ",
        "born on 5 MAR 199 ",
        "1600 Main Avenu ",
        "x.corp.",
        "a@b.",
        "9999 4105 705 ",
        "123-45-678 ",
    };
    fill(part, [&] { out += kNear[next(std::size(kNear))]; });

    static const std::string_view kUnicode[] = {
        "\u0663\u0664\u0665\u0666", "\u00e9", "\u0967\u0968", "\u00a0", "\u0301", "1234", " ", "\u00c9TAT"};
    fill(part, [&] { out += kUnicode[next(std::size(kUnicode))]; });

    fill(part, [&] { out += "2345 "; });

    fill(bytes - out.size(), [&] {
        out += "P<UTO";
        out.append(30 + next(10), '<');
        out += "\nL898902C36UTO7408122F12";
        out.append(next(20), '<');
        out += '\n';
    });
    out.resize(bytes);
    // Never cut a character in two.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

double best_seconds(const PiiDetector& d, std::string_view text, std::size_t& findings) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const double t0 = pattern::testing::thread_cpu_seconds();
        findings = d.scan(text).size();
        const double t1 = pattern::testing::thread_cpu_seconds();
        best = std::min(best, t1 - t0);
    }
    return best;
}

TEST(PiiDetectorLinearTime, EightMebibytesOfDigitHeavyText) {
    const PiiDetector d;
    const std::string small = digit_heavy_text(1u << 20);
    const std::string large = digit_heavy_text(8u << 20);
    std::size_t small_findings = 0, large_findings = 0;
    // Warm up (page faults, DFA caches) before timing.
    d.scan(small);
    double t1 = 0, t8 = 0;
    const double ratio = pattern::testing::remeasured_once(
        [&] {
            t1 = best_seconds(d, small, small_findings);
            t8 = best_seconds(d, large, large_findings);
            return t8 / t1;
        },
        20.0);
    RecordProperty("ratio", std::to_string(ratio));
    std::printf("1 MiB %.3f s (%zu findings), 8 MiB %.3f s (%zu findings), ratio %.1f\n", t1, small_findings, t8,
                large_findings, ratio);
    // The text must really hold candidates, or the test proves nothing.
    EXPECT_GT(small_findings, 1000u);
    // Linear gives about 8, quadratic about 64; the margin absorbs a busy
    // shared machine.
    EXPECT_LT(ratio, 20.0);
}

}  // namespace
}  // namespace nimbrel::pii
