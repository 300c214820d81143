/*
 * Implements equality for the recursive condition variants, the risk band name mapping and the
 * variant name lookup. It also holds the JSON form of conditions in both directions. Writing
 * visits the variant with ConditionWriter, which recurses through Condition::serialize for And, Or
 * and Not. Reading asks Reader::read_enum for the variant index, using kConditionKinds to know
 * each variant's shape, and builds the matching alternative, recursing for nested conditions. Both
 * directions use the same shapes: PublicAiApp as a bare string, CategoryCountAtLeast as a
 * two-element array under its name, and every other variant as a single-key object.
 */
#include "nimbrel/policy/rules.hpp"

#include "nimbrel/json/writer.hpp"

namespace nimbrel::policy {

namespace cond {
// Defined out of line because Condition is still incomplete where these structs are declared.
bool And::operator==(const And& o) const { return conditions == o.conditions; }
bool Or::operator==(const Or& o) const { return conditions == o.conditions; }
// Box compares the pointed-to conditions, so two separately built Not trees with equal contents
// are equal.
bool Not::operator==(const Not& o) const { return inner == o.inner; }
}  // namespace cond

std::string_view risk_band_name(RiskBand b) {
    const auto i = static_cast<std::size_t>(b);
    // Values outside the name table give "?".
    return i < kRiskBandNames.size() ? kRiskBandNames[i] : std::string_view("?");
}

std::optional<RiskBand> risk_band_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kRiskBandNames.size(); ++i)
        if (kRiskBandNames[i] == text) return static_cast<RiskBand>(i);
    return std::nullopt;
}

// Uses the same thresholds as band_for_sum in the risk code. For example, 24 is Low, 25 is Medium
// and 75 is Critical.
RiskBand risk_band_for_score(std::uint32_t score) {
    if (score < 25) return RiskBand::Low;
    if (score < 50) return RiskBand::Medium;
    if (score < 75) return RiskBand::High;
    return RiskBand::Critical;
}

std::optional<std::size_t> parse_condition_variant(std::string_view name) {
    for (std::size_t i = 0; i < kConditionVariantNames.size(); ++i)
        if (kConditionVariantNames[i] == name) return i;
    return std::nullopt;
}

namespace {

// Appends JSON with no whitespace. Each operator writes one variant and closes exactly the object
// or array it opened.
struct ConditionWriter {
    std::string& out;

    void open(std::string_view name) {
        out.push_back('{');
        json::append_string(out, name);
        out.push_back(':');
    }
    // Puts commas only between elements, so an empty list is written as [].
    void list(const std::vector<Condition>& cs) {
        out.push_back('[');
        bool first = true;
        for (const auto& c : cs) {
            if (!first) out.push_back(',');
            first = false;
            // Recursion here follows the nesting depth of the condition tree.
            c.serialize(out);
        }
        out.push_back(']');
    }

    void operator()(const cond::CategoryDetected& c) {
        open("CategoryDetected");
        common::write_category_json(out, c.category);
        out.push_back('}');
    }
    void operator()(const cond::CategoryCountAtLeast& c) {
        open("CategoryCountAtLeast");
        out.push_back('[');
        common::write_category_json(out, c.category);
        out.push_back(',');
        json::append_u64(out, c.count);
        out.append("]}");
    }
    // Written as a bare string, with no object around it, because the variant has no content.
    void operator()(const cond::PublicAiApp&) { out.append("\"PublicAiApp\""); }
    void operator()(const cond::RiskScoreAtLeast& c) {
        open("RiskScoreAtLeast");
        // The uint8 score is widened and written as a plain number.
        json::append_u64(out, c.score);
        out.push_back('}');
    }
    void operator()(const cond::RiskBandAtLeast& c) {
        open("RiskBandAtLeast");
        // The band is written as its lowercase name, for example "high".
        json::append_string(out, risk_band_name(c.band));
        out.push_back('}');
    }
    void operator()(const cond::DeviceViolationsAtLeast& c) {
        open("DeviceViolationsAtLeast");
        json::append_u64(out, c.count);
        out.push_back('}');
    }
    void operator()(const cond::UserViolationsAtLeast& c) {
        open("UserViolationsAtLeast");
        json::append_u64(out, c.count);
        out.push_back('}');
    }
    void operator()(const cond::And& c) {
        open("And");
        list(c.conditions);
        out.push_back('}');
    }
    void operator()(const cond::Or& c) {
        open("Or");
        list(c.conditions);
        out.push_back('}');
    }
    void operator()(const cond::Not& c) {
        open("Not");
        c.inner->serialize(out);
        out.push_back('}');
    }
};

}  // namespace

void Condition::serialize(std::string& out) const { std::visit(ConditionWriter{out}, value); }

// Keys are written in the order name, condition, action.
void write_rule_json(std::string& out, const Rule& r) {
    out.append("{\"name\":");
    json::append_string(out, r.name);
    out.append(",\"condition\":");
    r.condition.serialize(out);
    out.append(",\"action\":");
    common::write_action_json(out, r.action);
    out.push_back('}');
}

}  // namespace nimbrel::policy

#include "nimbrel/policy/policy_json.hpp"

namespace nimbrel::json {

namespace {

using VK = Reader::VariantKind;
// The shape of each variant, by index. This table must stay aligned with kConditionVariantNames:
// Tuple for index 1, Unit for index 2, Newtype for the rest.
constexpr VK kConditionKinds[10] = {VK::Newtype, VK::Tuple,   VK::Unit,    VK::Newtype, VK::Newtype,
                                    VK::Newtype, VK::Newtype, VK::Newtype, VK::Newtype, VK::Newtype};

policy::cond::CategoryCountAtLeast read_category_count(Reader& r) {
    static constexpr std::string_view kExpected = "tuple variant Condition::CategoryCountAtLeast";
    const int c = r.peek_ws();
    // A missing array is an error: end of input gets the EOF message, and any other character an
    // invalid-type error.
    if (c != '[') {
        if (c < 0) r.fail_peek("EOF while parsing a value");
        r.fail_invalid_type(kExpected);
    }
    r.enter();
    r.eat();
    policy::cond::CategoryCountAtLeast out;
    bool first = true;
    auto element = [&](std::size_t i, auto&& read) {
        // If the list ends early, the error reports how many elements were read. For example, [x]
        // gives "invalid length 1 … with 2 elements".
        if (!r.next_element(first)) {
            r.eat();
            r.fail_data("invalid length " + std::to_string(i) + ", expected " + std::string(kExpected) +
                        " with 2 elements");
        }
        r.push_index(i);
        read();
        r.pop();
    };
    element(0, [&] { out.category = read_enum_value<common::FindingCategory>(r); });
    // The count accepts the full uint64 range.
    element(1, [&] { out.count = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize"); });
    r.end_list();
    r.leave();
    return out;
}

}  // namespace

void Codec<policy::Condition>::read(Reader& r, policy::Condition& out) {
    namespace c = policy::cond;
    // read_enum reports the variant index to this callback, which fills out for every variant that
    // carries content.
    const std::size_t variant = r.read_enum(policy::kConditionVariantNames, kConditionKinds, [&](std::size_t v) {
        switch (v) {
            case 0:
                out = c::CategoryDetected{read_enum_value<common::FindingCategory>(r)};
                break;
            case 1:
                out = read_category_count(r);
                break;
            case 3:
                // The bound of 255 keeps the cast from truncating. Scores from 101 to 255 are
                // still accepted, but such a rule can never hold because risk scores stop at 100.
                out = c::RiskScoreAtLeast{static_cast<std::uint8_t>(r.read_unsigned(255, "u8"))};
                break;
            case 4:
                out = c::RiskBandAtLeast{read_enum_value<policy::RiskBand>(r)};
                break;
            case 5:
                // The bound of 0xFFFFFFFF makes the narrowing cast lossless.
                out = c::DeviceViolationsAtLeast{static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32"))};
                break;
            case 6:
                out = c::UserViolationsAtLeast{static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32"))};
                break;
            case 7: {
                c::And a;
                read_value(r, a.conditions);
                out = std::move(a);
                break;
            }
            case 8: {
                c::Or o;
                read_value(r, o.conditions);
                out = std::move(o);
                break;
            }
            case 9: {
                policy::Condition inner;
                // The inner condition is read recursively, so a chain of Not nests the call depth.
                read(r, inner);
                out = c::Not{policy::Box<policy::Condition>(std::move(inner))};
                break;
            }
            default:
                break;
        }
    });
    // The one unit variant has no content for the callback to store.
    if (variant == 2) out = c::PublicAiApp{};
}

}  // namespace nimbrel::json
