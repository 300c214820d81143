#pragma once
// A forward-only XML tokenizer for the big parts (worksheets, shared strings),
// which would cost far more memory as a DOM than as text. No DTD is read and
// only the predefined and numeric references are decoded, as with pugixml.
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::file_inspector::md {

class XmlPull {
public:
    enum class Token { Start, End, Text, Eof };

    explicit XmlPull(std::string_view xml) : xml_(xml) {}

    // The next start tag, end tag or character data; a self-closing element
    // yields Start with self_closing() true and no End. Malformed input ends as Eof.
    Token next();
    std::string_view name() const { return name_; }  // local name, prefix dropped
    bool self_closing() const { return self_closing_; }
    // The decoded value of the attribute with this local name; empty when absent.
    std::string attr(std::string_view local) const;
    // Decoded character data (CDATA as it stands).
    void append_text(std::string& out) const;

private:
    std::string_view xml_;
    std::size_t pos_ = 0;
    std::string_view name_, tag_, text_;
    bool self_closing_ = false, cdata_ = false;
};

// Predefined and numeric references decoded once, left to right.
void append_decoded(std::string& out, std::string_view raw);

}  // namespace nimbrel::file_inspector::md
