/*
 * Exercises PolicyConfig's JSON reading and writing end to end. Serialization is checked byte for
 * byte against fixed strings, and each accepted document is either compared with the expected
 * config or written back and compared as text. Refused documents are checked for their full error
 * text and for whether the error counts as a syntax error; that text is the field path, the
 * message, then the line and column. The last tests probe the nesting allowance: nested containers
 * inside fields are limited, while values skipped under unknown keys are not.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbrel/policy/policy_document.hpp"

namespace nimbrel::policy {
namespace {

// Adjacent raw literals concatenate into one compact document. Struct fields appear in declaration
// order and map keys sorted, so the detector keys run from CustomKeyword to Toxicity
// alphabetically. Any change to field order, a default value or map ordering changes these bytes.
constexpr std::string_view kDefaultPolicyJson =
    R"({"capabilities":{"browser":true,"desktop_ai":false,"api_proxy":true,"office_upload":true},)"
    R"("applications":[],"uploads":{},"security":{"default_action":"Allow",)"
    R"("detectors":{"CustomKeyword":true,"Financial":true,"Internal":true,"Pii":true,"PromptInjection":true,"Secret":true,"Toxicity":true},)"
    R"("actions":{"CustomKeyword":"Redact","Financial":"Redact","Internal":"Redact","Pii":"Redact","PromptInjection":"Block","Secret":"Redact","Toxicity":"Warn"},)"
    R"("unmaskable_file_action":"Block"},"custom_keywords":[],"rules":[]})";

// The bytes must match exactly, and reading them back must give an equal config, so writer and
// reader agree on every default field.
TEST(PolicyDocument, DefaultPolicyHasItsExactCompactBytes) {
    const auto p = PolicyConfig::default_policy();
    std::string out;
    ASSERT_TRUE(p.serialize(out));
    EXPECT_EQ(out, kDefaultPolicyJson);
    auto back = PolicyConfig::deserialize(out);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
}

// Each of these documents must read as the default policy. An empty array is accepted because
// records also take a positional array form, and zero elements leave every field at its default.
// Unknown keys are skipped whatever their content, even a 1e400 that a typed field would refuse.
// Leading whitespace is allowed, and bytes after the first complete value are not examined.
TEST(PolicyDocument, EmptyFormsAndUnknownKeysReadAsDefault) {
    for (std::string_view doc : {"{}", "[]", " {\"x\":[[{\"y\":1e400}]],\"z\":null} ", "{} trailing bytes"}) {
        auto p = PolicyConfig::deserialize(doc);
        ASSERT_TRUE(p) << doc << ": " << p.error().text();
        EXPECT_EQ(*p, PolicyConfig::default_policy()) << doc;
    }
}

// Missing fields take their defaults one by one. A security object holding only default_action
// keeps the default detector and action maps, a Block unmaskable action and no pause. The
// application record is positional: its three given elements fill the first fields in order, and
// the missing ones default to upload, prompt_scan and response_scan on and connect_proxy off.
TEST(PolicyDocument, DefaultsOfPartialRecords) {
    auto p = PolicyConfig::deserialize(
        R"({"security":{"default_action":"Block"},"applications":[["chat",["a.example"],true]]})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->security.default_action, Action::Block);
    EXPECT_EQ(p->security.detectors, default_detectors());
    EXPECT_EQ(p->security.actions, default_actions());
    EXPECT_EQ(p->security.unmaskable_file_action, Action::Block);
    EXPECT_FALSE(p->security.paused_until_unix_secs);
    ASSERT_EQ(p->applications.size(), 1u);
    const auto& app = p->applications[0];
    EXPECT_EQ(app.id, "chat");
    EXPECT_TRUE(app.enabled && app.upload && app.prompt_scan && app.response_scan);
    EXPECT_FALSE(app.connect_proxy);

    // A given map replaces the whole default map.
    p = PolicyConfig::deserialize(R"({"security":{"default_action":"Allow","actions":{"Secret":"Block"}}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->security.actions, (ActionMap{{FindingCategory::Secret, Action::Block}}));
}

// A null pause reads as no pause, and an absent pause is left out of the written JSON rather than
// written as null. The lowest i64 is accepted and written back unchanged as the last security
// field, right after unmaskable_file_action.
TEST(PolicyDocument, PauseValues) {
    auto p = PolicyConfig::deserialize(R"({"security":{"default_action":"Allow","paused_until_unix_secs":null}})");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->security.paused_until_unix_secs);
    EXPECT_EQ(p->to_json().find("paused_until_unix_secs"), std::string::npos);

    p = PolicyConfig::deserialize(
        R"({"security":{"default_action":"Allow","paused_until_unix_secs":-9223372036854775808}})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->security.paused_until_unix_secs, INT64_MIN);
    EXPECT_NE(p->to_json().find(R"("unmaskable_file_action":"Block","paused_until_unix_secs":-9223372036854775808})"),
              std::string::npos);
}

// Within a map a repeated key is not an error: the later entry replaces the earlier one. Here this
// holds even when the two entries use different forms of the same enum, a bare string and a
// one-key object whose value is null. Struct fields differ: a repeated field is refused as a
// duplicate field (see LocatedErrors).
TEST(PolicyDocument, LaterMapEntryWins) {
    auto p = PolicyConfig::deserialize(
        R"({"uploads":{"pdf":"allow","pdf":{"block":null}},"security":{"default_action":"Allow","detectors":{"Secret":false,"Secret":true}}})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->uploads.at("pdf"), UploadAction::Block);
    EXPECT_EQ(p->security.detectors, (DetectorMap{{FindingCategory::Secret, true}}));
}

TEST(PolicyDocument, FullPolicyRoundTrips) {
    PolicyConfig p;
    p.capabilities.desktop_ai = true;
    p.applications.push_back({"chat", {"chat.example", "api.chat.example"}, true, false, true, false, true});
    p.uploads = {{"pdf", UploadAction::Inspect}, {"exe", UploadAction::Block}, {"txt", UploadAction::Allow}};
    p.security.default_action = Action::Audit;
    p.security.paused_until_unix_secs = 1700000000;
    p.custom_keywords.push_back({"pro\"ject\n \\ é/x\x01", Action::RequireApproval, true});
    p.rules.push_back(
        {"deep",
         Condition::all_of({Condition::negate(Condition::any_of({})),
                            Condition::category_count_at_least(FindingCategory::Secret, 2),
                            Condition::negate(Condition::negate(Condition::public_ai_app())),
                            Condition::risk_band_at_least(RiskBand::High), Condition::risk_score_at_least(255),
                            Condition::device_violations_at_least(4294967295u), Condition::user_violations_at_least(0),
                            Condition::category_detected(FindingCategory::Toxicity)}),
         Action::Block});
    const std::string json = p.to_json();
    EXPECT_NE(json.find(R"("pattern":"pro\"ject\n \\ é/x\u0001")"), std::string::npos) << json;
    // Each condition is tagged by its variant name. A unit variant is written as a bare string and
    // a newtype as a one-key object; CategoryCountAtLeast is a two-element array and risk bands
    // are lower case.
    EXPECT_NE(
        json.find(
            R"({"And":[{"Not":{"Or":[]}},{"CategoryCountAtLeast":["Secret",2]},{"Not":{"Not":"PublicAiApp"}},{"RiskBandAtLeast":"high"},)"),
        std::string::npos)
        << json;
    // Upload keys are written in key order, exe before pdf before txt.
    EXPECT_NE(json.find(R"("uploads":{"exe":"block","pdf":"inspect","txt":"allow"})"), std::string::npos);
    auto back = PolicyConfig::deserialize(json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->to_json(), json);
}

// Pairs each condition as read with the compact text it writes back, or with an empty string where
// the document must be refused. Unit variants read from a bare string or from a one-key object
// holding null, and an enum content can also be given as {"Secret": null}. Lower-case tags, two
// keys, non-object forms, and negative or fractional scores are all refused.
TEST(PolicyDocument, ConditionForms) {
    struct Case {
        std::string_view condition;
        std::string_view written;  // empty: refused
    } cases[] = {
        {R"("PublicAiApp")", R"("PublicAiApp")"},
        {R"({"PublicAiApp": null})", R"("PublicAiApp")"},
        {R"({"CategoryDetected": {"Secret": null}})", R"({"CategoryDetected":"Secret"})"},
        {R"({"RiskBandAtLeast": {"high": null}})", R"({"RiskBandAtLeast":"high"})"},
        {R"({"And": []})", R"({"And":[]})"},
        {R"({"Or": []})", R"({"Or":[]})"},
        {R"({"Not": {"Not": "PublicAiApp"}})", R"({"Not":{"Not":"PublicAiApp"}})"},
        {R"({"RiskScoreAtLeast": 255})", R"({"RiskScoreAtLeast":255})"},
        {R"({"PublicAiApp": true})", ""},
        {R"("CategoryDetected")", ""},
        {R"({"and": []})", ""},
        {R"({"And": [], "Or": []})", ""},
        {R"({})", ""},
        {R"(5)", ""},
        {R"(null)", ""},
        {R"([])", ""},
        {R"({"RiskScoreAtLeast": -1})", ""},
        {R"({"RiskScoreAtLeast": 2.0})", ""},
    };
    for (const auto& c : cases) {
        // Each condition is wrapped in a one-rule document, so only the condition decides whether
        // the document is accepted.
        const std::string doc =
            std::string(R"({"rules":[{"name":"r","condition":)") + std::string(c.condition) + R"(,"action":"Block"}]})";
        auto p = PolicyConfig::deserialize(doc);
        if (c.written.empty()) {
            EXPECT_FALSE(p) << c.condition;
            continue;
        }
        ASSERT_TRUE(p) << c.condition << ": " << p.error().text();
        std::string out;
        // Only the condition is written, with no rule around it, and the result is compared with
        // the expected text.
        p->rules.at(0).condition.serialize(out);
        EXPECT_EQ(out, c.written);
    }
}

// Message texts, positions, paths and classes of refused documents.
TEST(PolicyDocument, LocatedErrors) {
    struct Case {
        std::string_view doc;
        std::string_view text;
        bool syntax;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", true},
        {"   \n ", "EOF while parsing a value at line 2 column 1", true},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", true},
        {R"({"security":{"default_action":"Nope"}})",
         "security.default_action: unknown variant `Nope`, expected one of `Allow`, `Warn`, `Redact`, `Block`, "
         "`Audit`, `RequireApproval` at line 1 column 36",
         false},
        {R"({"secur\u0069ty":{"default_acti\u006fn":"Nope"}})",
         "security.default_action: unknown variant `Nope`, expected one of `Allow`, `Warn`, `Redact`, `Block`, "
         "`Audit`, `RequireApproval` at line 1 column 46",
         false},
        {"{\r\n\"security\":\r\n {\"default_action\":\"Nope\"}}",
         "security.default_action: unknown variant `Nope`, expected one of `Allow`, `Warn`, `Redact`, `Block`, "
         "`Audit`, `RequireApproval` at line 3 column 25",
         false},
        {R"({"security":{"default_action":"Allow","detectors":{"pii":true}}})",
         "security.detectors.?: unknown variant `pii`, expected one of `Pii`, `Secret`, `PromptInjection`, "
         "`CustomKeyword`, `Financial`, `Internal`, `Toxicity` at line 1 column 56",
         false},
        {R"({"rules":[{"name":"r","condition":"CategoryDetected","action":"Block"}]})",
         "rules[0].condition: invalid type: unit variant, expected newtype variant at line 1 column 52", false},
        {R"({"rules":[{"name":"r","condition":{"CategoryCountAtLeast":["Secret",-1]},"action":"Block"}]})",
         "rules[0].condition.CategoryCountAtLeast[1]: invalid value: integer `-1`, expected usize at line 1 column 70",
         false},
        {R"({"rules":[{"name":"r","condition":{"CategoryCountAtLeast":["Secret"]},"action":"Block"}]})",
         "rules[0].condition.CategoryCountAtLeast: invalid length 1, expected tuple variant "
         "Condition::CategoryCountAtLeast with 2 elements at line 1 column 68",
         false},
        {R"({"rules":[{"name":"r","condition":{"CategoryCountAtLeast":["Secret",1,2]},"action":"Block"}]})",
         "rules[0].condition.CategoryCountAtLeast: trailing characters at line 1 column 71", true},
        {R"({"rules":[{"name":"r","condition":{"and":[]},"action":"Block"}]})",
         "rules[0].condition: unknown variant `and`, expected one of `CategoryDetected`, `CategoryCountAtLeast`, "
         "`PublicAiApp`, `RiskScoreAtLeast`, `RiskBandAtLeast`, `DeviceViolationsAtLeast`, `UserViolationsAtLeast`, "
         "`And`, `Or`, `Not` at line 1 column 40",
         false},
        {R"({"rules":[{"name":"r","condition":{"RiskScoreAtLeast":256},"action":"Block"}]})",
         "rules[0].condition.RiskScoreAtLeast: invalid value: integer `256`, expected u8 at line 1 column 57", false},
        {R"({"rules":[{"name":"r","condition":{"RiskBandAtLeast":"Critical"},"action":"Block"}]})",
         "rules[0].condition.RiskBandAtLeast: unknown variant `Critical`, expected one of `low`, `medium`, `high`, "
         "`critical` at line 1 column 63",
         false},
        {R"({"rules":[{"name":"r","condition":{"PublicAiApp":true},"action":"Block"}]})",
         "rules[0].condition.PublicAiApp: invalid type: boolean `true`, expected unit at line 1 column 53", false},
        {R"({"rules":[{"name":"r","condition":"PublicAiApp"}]})",
         "rules[0]: missing field `action` at line 1 column 48", false},
        {R"({"rules":[{"name":"r"}]})", "rules[0]: missing field `condition` at line 1 column 22", false},
        {R"({"security":{"default_action":"Allow",}})", "security.?: trailing comma at line 1 column 39", true},
        {R"({"applications":[],"applications":[]})", "duplicate field `applications` at line 1 column 33", false},
        {R"({"security":{}})", "security: missing field `default_action` at line 1 column 14", false},
        {R"({"security":[]})",
         "security: invalid length 0, expected struct SecurityPolicy with 5 elements at line 1 column 14", false},
        {R"({"applications":[["x"]]})",
         "applications[0]: invalid length 2, expected struct ApplicationPolicy with 7 elements at line 1 column 22",
         false},
        {R"({"applications":[["x",[],true,true,true,true,false,1]]})",
         "applications[0]: trailing characters at line 1 column 52", true},
        {R"({"uploads":{"p\u0064f":"nope"}})",
         "uploads.pdf: unknown variant `nope`, expected one of `allow`, `inspect`, `block` at line 1 column 29", false},
        {R"({"security":{"default_action":"Allow","paused_until_unix_secs":1.5}})",
         "security.paused_until_unix_secs: invalid type: floating point `1.5`, expected i64 at line 1 column 66",
         false},
        {R"({"security":{"default_action":"Allow","paused_until_unix_secs":9223372036854775808}})",
         "security.paused_until_unix_secs: invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
         "82",
         false},
        {R"({"security":{"default_action":"Allow","paused_until_unix_secs":1e400}})",
         "security.paused_until_unix_secs: number out of range at line 1 column 68", true},
        {R"({"security":{"default_action":"Allow","paused_until_unix_secs":01}})",
         "security.paused_until_unix_secs: invalid number at line 1 column 65", true},
        {R"({"capabilities":{"browser":tru}})", "capabilities.browser: expected ident at line 1 column 31", true},
        {R"({"capabilities":{"browser":1}})",
         "capabilities.browser: invalid type: integer `1`, expected a boolean at line 1 column 28", false},
        {R"([{"browser":"y\"es"}])",
         R"([0].browser: invalid type: string "y\"es", expected a boolean at line 1 column 19)", false},
        {R"({"capabilities":null})",
         "capabilities: invalid type: null, expected struct CapabilityPolicy at line 1 column 20", false},
        {R"(7)", "invalid type: integer `7`, expected struct PolicyConfig at line 1 column 1", false},
        {R"({"applications":{}})", "applications: invalid type: map, expected a sequence at line 1 column 16", false},
        {R"({"a" 1})", "expected `:` at line 1 column 6", true},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", true},
        {R"({"rules":[{"name":"r","condition":{"And":[],"Or":[]},"action":"Block"}]})",
         "rules[0].condition: expected value at line 1 column 43", true},
        {R"({"custom_keywords":[{"pattern":"\ud800","action":"Block"}]})",
         "custom_keywords[0].pattern: unexpected end of hex escape at line 1 column 39", true},
        {R"({"custom_keywords":[{"pattern":"\udc00","action":"Block"}]})",
         "custom_keywords[0].pattern: lone leading surrogate in hex escape at line 1 column 38", true},
        {"{\"custom_keywords\":[{\"pattern\":\"\xC3\x28\",\"action\":\"Block\"}]}",
         "custom_keywords[0].pattern: invalid unicode code point at line 1 column 35", true},
        {"{\"custom_keywords\":[{\"pattern\":\"a\nb\",\"action\":\"Block\"}]}",
         "custom_keywords[0].pattern: control character (\\u0000-\\u001F) found while parsing a string at line 2 "
         "column 0",
         true},
        {R"({"custom_keywords":[{"pattern":"x","action":"Block"})",
         "custom_keywords: EOF while parsing a list at line 1 column 52", true},
        {R"({"custom_keywords":[{"pattern":"\x"}]})", "custom_keywords[0].pattern: invalid escape at line 1 column 34",
         true},
    };
    // Every document must be refused, and both the full text and the syntax class must match.
    for (const auto& c : cases) {
        auto p = PolicyConfig::deserialize(c.doc);
        ASSERT_FALSE(p) << c.doc;
        EXPECT_EQ(p.error().text(), c.text) << c.doc;
        EXPECT_EQ(p.error().error.is_syntax(), c.syntax) << c.doc;
    }
}

// Builds a complete document with levels And wrappers around one PublicAiApp leaf.
std::string nested_and(int levels) {
    // {"rules":[{"name":"r","condition": ... }]} spends 3 units before the condition;
    // each {"And":[ ... ]} spends two more.
    std::string s = R"({"rules":[{"name":"r","condition":)";
    for (int i = 0; i < levels; ++i) s += R"({"And":[)";
    s += R"("PublicAiApp")";
    for (int i = 0; i < levels; ++i) s += "]}";
    s += R"(,"action":"Block"}]})";
    return s;
}

TEST(PolicyDocument, NestingAllowanceEdge) {
    // 3 + 2*62 = 127 containers: accepted. One more And makes 129.
    auto ok = PolicyConfig::deserialize(nested_and(62));
    ASSERT_TRUE(ok) << ok.error().text();
    // 63 wrappers give 3 + 2*63 = 129 containers, past the allowance.
    auto bad = PolicyConfig::deserialize(nested_and(63));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().error.message.find("recursion limit exceeded"), std::string::npos);
    // Exactly the 128th container: 3 + 2*62 = 127, then {"Not": ... 128th.
    std::string s = R"({"rules":[{"name":"r","condition":)";
    for (int i = 0; i < 62; ++i) s += R"({"And":[)";
    s += R"({"Not":"PublicAiApp"})";
    // s is left unclosed, so the refusal has to come from the depth check at the Not brace before
    // the parser reaches the end of input.
    auto edge = PolicyConfig::deserialize(s);
    ASSERT_FALSE(edge);
    EXPECT_EQ(edge.error().error.message, "recursion limit exceeded");
    EXPECT_EQ(edge.error().error.column, 34u + 62 * 8 + 1);  // one past the refused brace
}

// Values under an unknown key are skipped without the nesting allowance. 100000 nested arrays or
// objects are accepted, and the known field after them is still read. An unclosed skipped value
// fails with an end-of-input error, not with the recursion message.
TEST(PolicyDocument, DeepSkippedValueIsAccepted) {
    std::string doc = R"({"unknown":)";
    doc.append(100000, '[');
    doc.append(100000, ']');
    doc += R"(,"security":{"default_action":"Warn"}})";
    auto p = PolicyConfig::deserialize(doc);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->security.default_action, Action::Warn);

    std::string deep_obj = R"({"unknown":)";
    for (int i = 0; i < 100000; ++i) deep_obj += R"({"a":)";
    deep_obj += "1";
    deep_obj.append(100000, '}');
    // Closes the outer document after the 100000 inner objects.
    deep_obj += "}";
    EXPECT_TRUE(PolicyConfig::deserialize(deep_obj));

    std::string unclosed = R"({"unknown":)";
    unclosed.append(100000, '[');
    auto e = PolicyConfig::deserialize(unclosed);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().error.message, "EOF while parsing a list");
}

}  // namespace
}  // namespace nimbrel::policy
