// Upload extraction throughput: PDF pages/s, DOCX and XLSX MB/s (of file bytes).
// `nimbrel_file_inspector_bench --write-samples=DIR` writes the same files for
// bench/file_inspector_compare.sh, which times pdftotext and docx2txt on them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../libs/file_inspector/tests/fixtures.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace fi = nimbrel::file_inspector;

namespace {

// Exactly 16 words, because sentence() indexes them with a 4-bit value; adding or removing one
// breaks that mapping.
const char* kWords[] = {"quarterly", "report", "customer", "invoice", "account", "payment", "schedule", "review",
                        "contract",  "the",    "and",      "of",      "to",      "for",     "with",     "data"};

// Advances the caller's 64-bit linear congruential state once per word and picks a word from its
// top bits, so the same seed always yields the same text and successive calls continue one
// sequence.
std::string sentence(std::uint64_t& s, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        if (i) out += ' ';
        out += kWords[(s >> 59) & 15];
    }
    return out;
}

// Each page holds 45 lines of 11 words, joined by newlines with none after the last line; seed 1
// keeps the file byte-identical across runs.
std::string sample_pdf(int pages) {
    std::uint64_t s = 1;
    std::vector<std::string> texts;
    for (int p = 0; p < pages; ++p) {
        std::string page;
        for (int line = 0; line < 45; ++line) page += sentence(s, 11) + (line + 1 < 45 ? "\n" : "");
        texts.push_back(page);
    }
    return fixtures::make_pdf(texts);
}

// Each paragraph has a bold run of 6 words and a second run of 10 words, whose leading space is
// kept by xml:space="preserve".
std::string sample_docx(std::size_t paragraphs) {
    std::uint64_t s = 2;
    std::string body;
    for (std::size_t i = 0; i < paragraphs; ++i)
        body += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>" + sentence(s, 6) +
                "</w:t></w:r><w:r><w:t xml:space=\"preserve\"> " + sentence(s, 10) + "</w:t></w:r></w:p>";
    return fixtures::docx(body);
}

// Spreadsheet column letters for a 0-based index in bijective base 26: 0 gives A and 25 gives Z;
// 26 is incremented to 27, which emits A, then with c = 1 another A, giving AA.
std::string col_name(int c) {
    std::string n;
    for (++c; c > 0; c = (c - 1) / 26) n.insert(n.begin(), static_cast<char>('A' + (c - 1) % 26));
    return n;
}

// Builds a minimal XLSX archive with one sheet named Data linked through rId1, the shared-string
// table linked through rId2, and 8 columns per row.
std::string sample_xlsx(int rows) {
    std::uint64_t s = 3;
    std::string shared = "<sst>";
    for (int i = 0; i < 200; ++i) shared += "<si><t>" + sentence(s, 2) + "</t></si>";
    shared += "</sst>";
    std::string sheet = "<worksheet><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        sheet += "<row r=\"" + std::to_string(r) + "\">";
        for (int c = 0; c < 8; ++c) {
            std::string ref = col_name(c) + std::to_string(r);
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // Even columns (A, C, E, G) reference a shared string by index, taken modulo 200 so it
            // stays within the 200 entries built above; odd columns hold plain numbers below
            // 100,000,000.
            if (c % 2 == 0)
                sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string((s >> 40) % 200) + "</v></c>";
            else
                sheet += "<c r=\"" + ref + "\"><v>" + std::to_string((s >> 20) % 100000000) + "</v></c>";
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    const std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return fixtures::make_zip(
        {{"xl/workbook.xml",
          "<workbook xmlns:r=\"" + rels + "\"><sheets><sheet name=\"Data\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rels +
                                            "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                                            "<Relationship Id=\"rId2\" Type=\"" +
                                            rels + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
         {"xl/sharedStrings.xml", shared},
         {"xl/worksheets/sheet1.xml", sheet}});
}

// Function-local statics build each sample once, outside any timed loop, and --write-samples
// reuses the same bytes.
const std::string& pdf50() {
    static const std::string s = sample_pdf(50);
    return s;
}
const std::string& docx_big() {
    static const std::string s = sample_docx(20000);
    return s;
}
const std::string& xlsx_big() {
    static const std::string s = sample_xlsx(20000);
    return s;
}

// Throughput counts input file bytes, not extracted text; text_bytes reports the text size from
// the last successful iteration.
void run(benchmark::State& state, std::string_view name, const std::string& bytes) {
    std::size_t out = 0;
    for (auto _ : state) {
        auto r = fi::extract_text(name, fi::byte_view(bytes), nullptr);
        if (!r)
            state.SkipWithError(r.error().error.c_str());
        else
            out = r->size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["text_bytes"] = static_cast<double>(out);
}

void BM_PdfText(benchmark::State& state) {
    run(state, "report.pdf", pdf50());
    // Pages per second assumes every iteration extracts all 50 pages of pdf50(), so the two
    // numbers must change together.
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 50), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfText)->Unit(benchmark::kMillisecond);

void BM_DocxText(benchmark::State& state) { run(state, "memo.docx", docx_big()); }
BENCHMARK(BM_DocxText)->Unit(benchmark::kMillisecond);

void BM_XlsxMarkdown(benchmark::State& state) { run(state, "book.xlsx", xlsx_big()); }
BENCHMARK(BM_XlsxMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // 16 is the length of "--write-samples="; the first matching argument writes all three
        // samples into DIR and exits without running any benchmark.
        if (std::strncmp(argv[i], "--write-samples=", 16) != 0) continue;
        std::string dir = argv[i] + 16;
        for (auto [file, data] :
             {std::pair{"report.pdf", &pdf50()}, {"memo.docx", &docx_big()}, {"book.xlsx", &xlsx_big()}})
            std::ofstream(dir + "/" + file, std::ios::binary) << *data;
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
