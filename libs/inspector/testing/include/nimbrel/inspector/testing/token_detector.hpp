#pragma once
// Test support: a detector that reports `prefix` followed by at least
// `min_tail` ASCII letters or digits, so tests of the listeners control
// exactly what the engine finds without the real detectors' patterns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/inspector/detector.hpp"

namespace nimbrel::inspector::testing {

inline bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

class TokenDetector : public Detector {
public:
    // With `word_start`, a prefix glued to a preceding letter or digit is no match.
    TokenDetector(std::string prefix, std::size_t min_tail, common::FindingCategory cat,
                  std::optional<std::string> replacement, bool word_start = false)
        : prefix_(std::move(prefix)),
          min_tail_(min_tail),
          cat_(cat),
          replacement_(std::move(replacement)),
          word_start_(word_start) {}

    std::vector<common::Finding> scan(std::string_view text) const override {
        std::vector<common::Finding> out;
        for (std::size_t at = text.find(prefix_); at != std::string_view::npos; at = text.find(prefix_, at + 1)) {
            if (word_start_ && at > 0 && ascii_alnum(text[at - 1]) && min_tail_ > 0) continue;
            std::size_t end = at + prefix_.size();
            if (min_tail_ > 0)
                while (end < text.size() && ascii_alnum(text[end])) ++end;
            if (end - at - prefix_.size() < min_tail_) continue;
            out.push_back(
                common::Finding{cat_, "fake_" + prefix_, std::string(text.substr(at, end - at)), "HIGH", replacement_});
            at = end - 1;
        }
        return out;
    }

private:
    std::string prefix_;
    std::size_t min_tail_;
    common::FindingCategory cat_;
    std::optional<std::string> replacement_;
    bool word_start_;
};

}  // namespace nimbrel::inspector::testing
