#pragma once
// Test support: does a scan stay linear on hostile input? Compares the time
// of one scan over 1 MiB with one over 8 MiB (best of a few runs each); a
// linear scan gives a ratio near 8, a quadratic one near 64.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::pattern::testing {

// `bytes` of text in four equal parts: one unbroken run of word characters
// (ASCII and accented letters), one run of hex digits, one run of the base64
// alphabet, and the near-matches repeated, glued to word characters and to
// spaces in turn.
std::string adversarial_text(std::size_t bytes, std::span<const std::string_view> near_matches);

// Thread CPU seconds of the fastest of `runs` calls of fn(text).
double thread_cpu_seconds();
double best_time(const std::function<void(std::string_view)>& fn, std::string_view text, int runs = 3);

// time(8 MiB) / time(1 MiB) of fn over adversarial_text, the fastest of
// four interleaved runs of each; measured a second time when the first
// reaches kLinearRatioLimit.
double linear_time_ratio(const std::function<void(std::string_view)>& fn,
                         std::span<const std::string_view> near_matches);

// measure(), and once more when it reaches `limit`: the lower of the two.
double remeasured_once(const std::function<double()>& measure, double limit);

// What the linearity tests accept: 8 is linear, n log n is about 9, and
// quadratic growth gives 64; the margin above 8 absorbs a noisy shared
// machine (ratios up to 20 were seen under load).
inline constexpr double kLinearRatioLimit = 24.0;

}  // namespace nimbrel::pattern::testing
