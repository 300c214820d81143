#pragma once
// Pieces shared by the converter's readers: a capped Markdown builder, tables,
// full-digit numbers, and XML helpers over pugixml.
#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/file_inspector/zip_reader.hpp"

namespace nimbrel::file_inspector::md {

// Output that stops growing at a cap; the reader then fails with a clear message.
class Output {
public:
    explicit Output(std::size_t cap) : cap_(cap) {}
    bool full() const { return overflow_; }
    void overflow() { overflow_ = true; }
    void append(std::string_view s);
    // A block: the text, then a blank line; blank text adds nothing.
    void block(std::string_view s);
    void heading(int level, std::string_view s);
    Result<std::string> finish();

private:
    std::string text_;
    std::size_t cap_;
    bool overflow_ = false;
};

// Rows of cells; sparse columns are already placed. The first row is the header.
using Table = std::vector<std::vector<std::string>>;
void table(Output& out, const Table& rows);

// One cell position in a sparse grid.
struct Cell {
    std::size_t row;
    std::size_t col;
    std::string text;
};
// A sparse sheet rendered as a table without building the padded grid: empty
// rows and columns that hold nothing are dropped, order is kept, and a cell
// given twice is joined with a space. The first row is the header.
void sparse_table(Output& out, std::vector<Cell> cells);

// A spreadsheet number in full digits: plain decimals as written, exponent
// forms re-printed without the exponent.
std::string full_number(std::string_view value);

// Collapses runs of white space to one space and trims the ends.
std::string collapse_spaces(std::string_view s);

// Element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& n);
bool is(const pugi::xml_node& n, std::string_view local);
pugi::xml_node child(const pugi::xml_node& n, std::string_view local);
std::string_view attr(const pugi::xml_node& n, std::string_view local);

// Parses in place (the buffer must outlive the document). No DTD, no entity
// expansion beyond the predefined and numeric references.
// With `decode_references` false, "&...;" stays in the text for the caller to decode.
Result<pugi::xml_document*> parse_xml(pugi::xml_document& doc, std::string& buffer, std::string_view what,
                                      const ExtractLimits& limits, bool decode_references = true);

// All character data below `n`, in document order, without recursion.
void append_all_text(const pugi::xml_node& n, std::string& out, std::string_view separator = "");

// Relationships of an OPC part: Id to archive path (external targets dropped).
struct Relationship {
    std::string id;
    std::string type;
    std::string target;
};
std::vector<Relationship> read_relationships(ZipArchive& zip, std::string_view part, const ExtractLimits& limits);
std::string rels_path_for(std::string_view part);
// A target resolved against the directory of `base_part`; "/" makes it archive-absolute.
std::string resolve_path(std::string_view base_part, std::string_view target);

}  // namespace nimbrel::file_inspector::md
