/*
 * Tests the JSON form of findings and inspection results: the exact bytes of the hand writers,
 * round trips through the readers, the two accepted input forms, and the reader's located error
 * messages. Expected strings are compared byte for byte, so any change to key order, escaping,
 * null handling or error wording shows up here first.
 */
#include <gtest/gtest.h>

#include "nimbrel/common/finding.hpp"
#include "nimbrel/common/vocabulary_json.hpp"

namespace nimbrel::common {
namespace {

TEST(FindingJson, WritesFiveKeysAndEscapesSnippets) {
    std::vector<Finding> f = {
        {FindingCategory::Secret, "AWS_ACCESS_KEY", "a\"b\\c\nd\x01/é", "CRITICAL", "[REDACTED_AWS_KEY]"},
        {FindingCategory::PromptInjection, "IGNORE_PREVIOUS", "ignore", "HIGH", std::nullopt},
    };
    EXPECT_EQ(findings_to_json(f),
              "[{\"category\":\"Secret\",\"match_name\":\"AWS_ACCESS_KEY\",\"snippet\":\"a\\\"b\\\\c\\nd\\u0001/é\","
              "\"severity\":\"CRITICAL\",\"redacted_replacement\":\"[REDACTED_AWS_KEY]\"},"
              "{\"category\":\"PromptInjection\",\"match_name\":\"IGNORE_PREVIOUS\",\"snippet\":\"ignore\","
              "\"severity\":\"HIGH\",\"redacted_replacement\":null}]");
    EXPECT_EQ(findings_to_json({}), "[]");
    // The read must give back a vector equal to the written one, including the empty optional in
    // the second finding.
    auto back = findings_from_json(findings_to_json(f));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f);
}

TEST(FindingJson, ReadsBothFormsAndIgnoresExtraKeys) {
    // The first element is an object with keys out of order, an unknown nested "extra" key and the
    // category in object form {"Secret":null}. The other two use the positional array form, one
    // with null and one with a string replacement.
    auto r = findings_from_json(
        R"( [ {"severity":"LOW","snippet":"s","extra":{"x":[1]},"match_name":"M","category":{"Secret":null}},)"
        R"(["Pii","EMAIL","a@b","MEDIUM",null], ["Financial","IBAN","x","HIGH","[REDACTED_IBAN]"] ] )");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].category, FindingCategory::Secret);
    EXPECT_FALSE((*r)[0].redacted_replacement);
    EXPECT_EQ((*r)[1].category, FindingCategory::Pii);
    EXPECT_EQ((*r)[2].redacted_replacement, "[REDACTED_IBAN]");
    auto empty = findings_from_json(" [ \n ] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(FindingJson, Errors) {
    struct Case {
        std::string_view doc, want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]x", "trailing characters at line 1 column 3"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"category":"secret","match_name":"M","snippet":"s","severity":"LOW"}])",
         "[0].category: unknown variant `secret`, expected one of `Pii`, `Secret`, `PromptInjection`, "
         "`CustomKeyword`, `Financial`, `Internal`, `Toxicity` at line 1 column 21"},
        {R"([{"category":{"Secret":true},"match_name":"M","snippet":"s","severity":"LOW"}])",
         "[0].category.Secret: invalid type: boolean `true`, expected unit at line 1 column 27"},
        {R"([{"snippet":"s","severity":"LOW"}])", "[0]: missing field `category` at line 1 column 33"},
        {R"([{"category":"Pii","snippet":"s","severity":"LOW"}])",
         "[0]: missing field `match_name` at line 1 column 50"},
        {R"([{"category":"Pii","category":"Pii"}])", "[0]: duplicate field `category` at line 1 column 29"},
        {R"([["Pii","M","s","LOW"]])",
         "[0]: invalid length 4, expected struct Finding with 5 elements at line 1 column 22"},
        {R"([["Pii","M","s","LOW",null,1]])", "[0]: trailing characters at line 1 column 28"},
    };
    for (const auto& c : cases) {
        auto r = findings_from_json(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().text(), c.want) << c.doc;
    }
}

TEST(InspectionResultJson, UnmaskableReasonOnlyWhenPresent) {
    // With no reason the key is left out; once it is set, the key comes last.
    InspectionResult r{Action::Redact, {}, "orig", "san", std::nullopt};
    EXPECT_EQ(inspection_result_to_json(r),
              R"({"action":"Redact","findings":[],"original_prompt":"orig","sanitized_prompt":"san"})");
    r.unmaskable_reason = "Block";
    EXPECT_EQ(
        inspection_result_to_json(r),
        R"({"action":"Redact","findings":[],"original_prompt":"orig","sanitized_prompt":"san","unmaskable_reason":"Block"})");
    auto back = inspection_result_from_json(inspection_result_to_json(r));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);
    // The generic writer gives the same bytes.
    EXPECT_EQ(json::to_json(r), inspection_result_to_json(r));
}

TEST(VocabularyJson, EnumTextsAndObjectForm) {
    using json::read_document;
    EXPECT_EQ(read_document<Action>(R"("RequireApproval")"), Action::RequireApproval);
    // The object form {"Name":null} is accepted for both enums, with white space inside it.
    EXPECT_EQ(read_document<Action>(R"({"Block":null})"), Action::Block);
    EXPECT_EQ(read_document<FindingCategory>(R"({"Secret": null})"), FindingCategory::Secret);
    auto e = read_document<Action>(R"("block")");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(),
              "unknown variant `block`, expected one of `Allow`, `Warn`, `Redact`, `Block`, `Audit`, "
              "`RequireApproval` at line 1 column 7");
    // Two keys or no key in the object form must fail.
    EXPECT_FALSE(read_document<Action>(R"({"Block":null,"Warn":null})"));
    EXPECT_FALSE(read_document<Action>(R"({})"));
    // parse_action's message carries no location, unlike read_document's.
    EXPECT_EQ(parse_action("Nope").error().message(),
              "unknown variant `Nope`, expected one of `Allow`, `Warn`, `Redact`, `Block`, `Audit`, `RequireApproval`");
    EXPECT_EQ(parse_category("Toxicity"), FindingCategory::Toxicity);
    EXPECT_FALSE(parse_category("toxicity"));
}

}  // namespace
}  // namespace nimbrel::common
