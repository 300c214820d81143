#pragma once
// Rules of the policy document: a rule raises the action of an inspection
// when its condition holds. Conditions nest to any depth through And, Or
// and Not; the reader's nesting allowance bounds what a document can hold.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrel/common/action.hpp"
#include "nimbrel/common/finding_category.hpp"

namespace nimbrel::policy {

using common::Action;
using common::FindingCategory;

// Bands of the risk score, in ascending order (the order RiskBandAtLeast compares).
enum class RiskBand : std::uint8_t { Low, Medium, High, Critical };

inline constexpr std::array<std::string_view, 4> kRiskBandNames = {"low", "medium", "high", "critical"};

std::string_view risk_band_name(RiskBand b);
inline std::string_view to_text(RiskBand b) { return risk_band_name(b); }
std::optional<RiskBand> risk_band_from_text(std::string_view text);
// Band of a risk score: below 25 low, 25-49 medium, 50-74 high, 75 and above critical.
RiskBand risk_band_for_score(std::uint32_t score);

// An owning pointer that copies deeply, for the recursive Not.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    const T& get() const { return *p_; }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

struct Condition;

// The ten variants, in declaration order.
namespace cond {
struct CategoryDetected {
    FindingCategory category = FindingCategory::Pii;
    bool operator==(const CategoryDetected&) const = default;
};
struct CategoryCountAtLeast {
    FindingCategory category = FindingCategory::Pii;
    std::uint64_t count = 0;
    bool operator==(const CategoryCountAtLeast&) const = default;
};
struct PublicAiApp {
    bool operator==(const PublicAiApp&) const = default;
};
struct RiskScoreAtLeast {
    std::uint8_t score = 0;
    bool operator==(const RiskScoreAtLeast&) const = default;
};
struct RiskBandAtLeast {
    RiskBand band = RiskBand::Low;
    bool operator==(const RiskBandAtLeast&) const = default;
};
struct DeviceViolationsAtLeast {
    std::uint32_t count = 0;
    bool operator==(const DeviceViolationsAtLeast&) const = default;
};
struct UserViolationsAtLeast {
    std::uint32_t count = 0;
    bool operator==(const UserViolationsAtLeast&) const = default;
};
// Holds when every member holds; the empty list holds.
struct And {
    std::vector<Condition> conditions;
    bool operator==(const And&) const;
};
// Holds when at least one member holds; the empty list never holds.
struct Or {
    std::vector<Condition> conditions;
    bool operator==(const Or&) const;
};
struct Not {
    Box<Condition> inner;
    bool operator==(const Not&) const;
};
}  // namespace cond

inline constexpr std::array<std::string_view, 10> kConditionVariantNames = {
    "CategoryDetected",
    "CategoryCountAtLeast",
    "PublicAiApp",
    "RiskScoreAtLeast",
    "RiskBandAtLeast",
    "DeviceViolationsAtLeast",
    "UserViolationsAtLeast",
    "And",
    "Or",
    "Not",
};

struct Condition {
    using Variant = std::variant<cond::CategoryDetected, cond::CategoryCountAtLeast, cond::PublicAiApp,
                                 cond::RiskScoreAtLeast, cond::RiskBandAtLeast, cond::DeviceViolationsAtLeast,
                                 cond::UserViolationsAtLeast, cond::And, cond::Or, cond::Not>;
    Variant value;

    Condition() : value(cond::PublicAiApp{}) {}
    Condition(cond::CategoryDetected v) : value(v) {}
    Condition(cond::CategoryCountAtLeast v) : value(v) {}
    Condition(cond::PublicAiApp v) : value(v) {}
    Condition(cond::RiskScoreAtLeast v) : value(v) {}
    Condition(cond::RiskBandAtLeast v) : value(v) {}
    Condition(cond::DeviceViolationsAtLeast v) : value(v) {}
    Condition(cond::UserViolationsAtLeast v) : value(v) {}
    Condition(cond::And v) : value(std::move(v)) {}
    Condition(cond::Or v) : value(std::move(v)) {}
    Condition(cond::Not v) : value(std::move(v)) {}

    // Index 0 to 9 in declaration order.
    std::size_t variant_index() const { return value.index(); }
    std::string_view variant_name() const { return kConditionVariantNames[value.index()]; }

    // Appends the compact JSON form: the bare string "PublicAiApp", every
    // other variant as an object with the variant name as its one key.
    void serialize(std::string& out) const;

    bool operator==(const Condition& o) const { return value == o.value; }

    static Condition category_detected(FindingCategory c) { return cond::CategoryDetected{c}; }
    static Condition category_count_at_least(FindingCategory c, std::uint64_t n) {
        return cond::CategoryCountAtLeast{c, n};
    }
    static Condition public_ai_app() { return cond::PublicAiApp{}; }
    static Condition risk_score_at_least(std::uint8_t s) { return cond::RiskScoreAtLeast{s}; }
    static Condition risk_band_at_least(RiskBand b) { return cond::RiskBandAtLeast{b}; }
    static Condition device_violations_at_least(std::uint32_t n) { return cond::DeviceViolationsAtLeast{n}; }
    static Condition user_violations_at_least(std::uint32_t n) { return cond::UserViolationsAtLeast{n}; }
    static Condition all_of(std::vector<Condition> c) { return cond::And{std::move(c)}; }
    static Condition any_of(std::vector<Condition> c) { return cond::Or{std::move(c)}; }
    static Condition negate(Condition c) { return cond::Not{Box<Condition>(std::move(c))}; }
};

// Index 0 to 9 of a variant name by exact, case-sensitive comparison.
std::optional<std::size_t> parse_condition_variant(std::string_view name);

struct Rule {
    std::string name;
    Condition condition;
    Action action = Action::Allow;

    bool operator==(const Rule&) const = default;
};

// Appends {"name":...,"condition":...,"action":...}.
void write_rule_json(std::string& out, const Rule& r);

}  // namespace nimbrel::policy
