#include "nimbrel/policy/rules.hpp"

#include "nimbrel/json/writer.hpp"

namespace nimbrel::policy {

namespace cond {
bool And::operator==(const And& o) const { return conditions == o.conditions; }
bool Or::operator==(const Or& o) const { return conditions == o.conditions; }
bool Not::operator==(const Not& o) const { return inner == o.inner; }
}  // namespace cond

std::string_view risk_band_name(RiskBand b) {
    const auto i = static_cast<std::size_t>(b);
    return i < kRiskBandNames.size() ? kRiskBandNames[i] : std::string_view("?");
}

std::optional<RiskBand> risk_band_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kRiskBandNames.size(); ++i)
        if (kRiskBandNames[i] == text) return static_cast<RiskBand>(i);
    return std::nullopt;
}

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

struct ConditionWriter {
    std::string& out;

    void open(std::string_view name) {
        out.push_back('{');
        json::append_string(out, name);
        out.push_back(':');
    }
    void list(const std::vector<Condition>& cs) {
        out.push_back('[');
        bool first = true;
        for (const auto& c : cs) {
            if (!first) out.push_back(',');
            first = false;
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
    void operator()(const cond::PublicAiApp&) { out.append("\"PublicAiApp\""); }
    void operator()(const cond::RiskScoreAtLeast& c) {
        open("RiskScoreAtLeast");
        json::append_u64(out, c.score);
        out.push_back('}');
    }
    void operator()(const cond::RiskBandAtLeast& c) {
        open("RiskBandAtLeast");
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
