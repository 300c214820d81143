// PowerPoint 97-2003 presentations: the text atoms of each slide, in slide
// order, then its notes. The current user edit and its persist directory say
// where the live document, slides and notes are; when they cannot be
// followed every text atom of the stream is read in stream order instead, so
// damage never hides text.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "binary_text.hpp"
#include "markdown.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {
namespace {

enum : std::uint16_t {
    kDocument = 0x03E8,
    kSlide = 0x03EE,
    kSlideAtom = 0x03EF,
    kNotes = 0x03F0,
    kSlidePersistAtom = 0x03F3,
    kTextHeaderAtom = 0x0F9F,
    kTextCharsAtom = 0x0FA0,
    kTextBytesAtom = 0x0FA8,
    kSlideListWithText = 0x0FF0,
    kUserEditAtom = 0x0FF5,
    kPersistDirectory = 0x1772,
};
constexpr std::uint32_t kEncryptedToken = 0xF3D1C4DF;

struct Header {
    std::uint16_t instance, type;
    bool container;
    std::size_t body, end;  // stream offsets of the body and of the record's end
};

std::optional<Header> header_at(std::string_view s, std::size_t at, std::size_t limit) {
    if (at > limit || limit - at < 8) return std::nullopt;
    const std::uint16_t vi = bin::u16(s, at);
    const std::uint32_t len = bin::u32(s, at + 4);
    if (len > limit - at - 8) return std::nullopt;
    return Header{static_cast<std::uint16_t>(vi >> 4), bin::u16(s, at + 2), (vi & 0x0F) == 0x0F, at + 8, at + 8 + len};
}

Error damaged(std::string_view what) { return Error(fmt::format("corrupt PowerPoint presentation: {}", what)); }

std::string atom_text(std::string_view s, const Header& h) {
    std::string raw;
    std::string_view body = s.substr(h.body, h.end - h.body);
    if (h.type == kTextCharsAtom)
        bin::append_utf16le(raw, body);
    else
        bin::append_latin1(raw, body);
    // Paragraph ends and vertical tabs (line breaks) become new lines.
    for (char& c : raw)
        if (c == '\r' || c == '\v') c = '\n';
    return raw;
}

struct Text {
    std::string text;
    bool title = false;
};

// Every text atom below [begin, end), in stream order, without recursion:
// containers are entered, atoms skipped by their lengths. A record that runs
// past its container is an error.
Result<std::vector<Text>> texts_in(std::string_view s, std::size_t begin, std::size_t end) {
    std::vector<Text> out;
    std::vector<std::size_t> ends{end};
    std::size_t pos = begin;
    bool next_is_title = false;
    while (!ends.empty()) {
        if (pos >= ends.back()) {
            pos = ends.back();
            ends.pop_back();
            continue;
        }
        auto h = header_at(s, pos, ends.back());
        if (!h) return std::unexpected(damaged(fmt::format("record at {} runs past its container", pos)));
        if (h->container) {
            ends.push_back(h->end);
            pos = h->body;
            continue;
        }
        if (h->type == kTextHeaderAtom && h->end - h->body >= 4) {
            const std::uint32_t kind = bin::u32(s, h->body);
            next_is_title = kind == 0 || kind == 6;  // title, centred title
        } else if (h->type == kTextCharsAtom || h->type == kTextBytesAtom) {
            out.push_back({atom_text(s, *h), next_is_title});
            next_is_title = false;
        }
        pos = h->end;
    }
    return out;
}

void emit(md::Output& out, const std::vector<Text>& texts, std::set<std::string>& seen) {
    for (const Text& t : texts) {
        if (!seen.insert(t.text).second) continue;  // a placeholder's text also kept in the slide list
        if (t.title)
            out.heading(1, md::collapse_spaces(t.text));
        else
            out.block(t.text);
    }
}

struct SlideRef {
    std::uint32_t persist;
    std::uint32_t slide_id;
    std::vector<Text> texts;  // kept in the slide list itself
};

// The persist directory of the newest edit, older edits filling in what it
// does not name. The edit chain is walked with a visited set.
Result<std::map<std::uint32_t, std::uint32_t>> persist_directory(std::string_view s, std::uint32_t edit,
                                                                 std::uint32_t& document) {
    std::map<std::uint32_t, std::uint32_t> dir;
    std::set<std::uint32_t> visited, directories;
    bool newest = true;
    while (edit != 0 || newest) {
        if (!visited.insert(edit).second) return std::unexpected(damaged("user edit chain loops"));
        auto h = header_at(s, edit, s.size());
        if (!h || h->type != kUserEditAtom || h->end - h->body < 28)
            return std::unexpected(damaged(fmt::format("no user edit at {}", edit)));
        if (newest) document = bin::u32(s, h->body + 16);
        newest = false;
        const std::uint32_t at = bin::u32(s, h->body + 12);
        edit = bin::u32(s, h->body + 8);
        // Edits that share a directory add nothing the first did not.
        if (!directories.insert(at).second) continue;
        auto d = header_at(s, at, s.size());
        if (!d || d->type != kPersistDirectory)
            return std::unexpected(damaged(fmt::format("no persist directory at {}", at)));
        for (std::size_t p = d->body; p + 4 <= d->end;) {
            const std::uint32_t head = bin::u32(s, p), first = head & 0xFFFFF, count = head >> 20;
            p += 4;
            if (count > (d->end - p) / 4) return std::unexpected(damaged("persist directory entry cut short"));
            for (std::uint32_t i = 0; i < count; ++i) dir.emplace(first + i, bin::u32(s, p + 4 * i));
            p += 4 * std::size_t{count};
        }
    }
    return dir;
}

Result<std::string> by_slides(std::string_view s, std::uint32_t edit, const ExtractLimits& limits) {
    std::uint32_t document = 0;
    auto dir = persist_directory(s, edit, document);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto record = [&](std::uint32_t persist, std::uint16_t type) -> std::optional<Header> {
        auto it = dir->find(persist);
        if (it == dir->end()) return std::nullopt;
        auto h = header_at(s, it->second, s.size());
        if (!h || h->type != type) return std::nullopt;
        return h;
    };
    auto doc = record(document, kDocument);
    if (!doc) return std::unexpected(damaged("document container missing"));

    // Slides (instance 0) and notes (instance 2) in their lists' order; the
    // text after a slide's persist atom belongs to that slide.
    std::vector<SlideRef> slides, notes;
    for (std::size_t pos = doc->body; pos < doc->end;) {
        auto h = header_at(s, pos, doc->end);
        if (!h) return std::unexpected(damaged(fmt::format("record at {} runs past its container", pos)));
        pos = h->end;
        if (h->type != kSlideListWithText || (h->instance != 0 && h->instance != 2)) continue;
        auto& list = h->instance == 0 ? slides : notes;
        for (std::size_t p = h->body; p < h->end;) {
            auto a = header_at(s, p, h->end);
            if (!a) return std::unexpected(damaged(fmt::format("record at {} runs past its container", p)));
            if (a->type == kSlidePersistAtom && a->end - a->body >= 16) {
                list.push_back({bin::u32(s, a->body), bin::u32(s, a->body + 12), {}});
            } else if (!list.empty()) {
                auto t = texts_in(s, p, a->end);
                if (!t) return std::unexpected(std::move(t.error()));
                for (auto& x : *t) list.back().texts.push_back(std::move(x));
            }
            p = a->end;
        }
    }

    md::Output out(limits.max_output_bytes);
    std::size_t number = 0;
    // A slide or notes page named twice is shown once, so repeated references
    // cost nothing.
    std::map<std::uint32_t, std::size_t> notes_by_id;
    for (std::size_t i = 0; i < notes.size(); ++i) notes_by_id.emplace(notes[i].slide_id, i);
    std::set<std::uint32_t> shown_slides, shown_notes;
    for (const SlideRef& ref : slides) {
        if (!shown_slides.insert(ref.persist).second) continue;
        if (out.full()) break;
        out.append(fmt::format("<!-- Slide number: {} -->\n", ++number));
        std::set<std::string> seen;
        emit(out, ref.texts, seen);
        auto slide = record(ref.persist, kSlide);
        if (!slide) continue;
        auto texts = texts_in(s, slide->body, slide->end);
        if (!texts) return std::unexpected(std::move(texts.error()));
        emit(out, *texts, seen);

        // The slide atom names its notes by the notes' slide id.
        auto atom = header_at(s, slide->body, slide->end);
        if (!atom || atom->type != kSlideAtom || atom->end - atom->body < 20) continue;
        const std::uint32_t notes_id = bin::u32(s, atom->body + 16);
        auto found = notes_by_id.find(notes_id);
        if (notes_id == 0 || found == notes_by_id.end() || !shown_notes.insert(notes_id).second) continue;
        const SlideRef* n = &notes[found->second];
        std::vector<Text> note_texts = n->texts;
        if (auto nc = record(n->persist, kNotes)) {
            auto t = texts_in(s, nc->body, nc->end);
            if (!t) return std::unexpected(std::move(t.error()));
            note_texts.insert(note_texts.end(), t->begin(), t->end());
        }
        md::Output note_out(limits.max_output_bytes);
        std::set<std::string> note_seen;
        for (auto& t : note_texts) t.title = false;
        emit(note_out, note_texts, note_seen);
        auto text = note_out.finish();
        if (!text) return text;
        if (!text->empty()) {
            out.append("### Notes:\n");
            out.block(*text);
        }
    }
    return out.finish();
}

}  // namespace

Result<std::string> ppt(const ole2::CompoundFile& cf, const ExtractLimits& limits) {
    const auto* entry = cf.find("PowerPoint Document");
    if (!entry) return fail("not a PowerPoint presentation: no PowerPoint Document stream");
    std::optional<std::uint32_t> edit;
    if (const auto* user = cf.find("Current User")) {
        auto cu = cf.read(*user);
        if (!cu) return std::unexpected(std::move(cu.error()));
        if (cu->size() >= 20) {
            if (bin::u32(*cu, 12) == kEncryptedToken)
                return fail("the PowerPoint presentation is encrypted (password-protected)");
            edit = bin::u32(*cu, 16);
        }
    }
    if (cf.find("EncryptedSummary")) return fail("the PowerPoint presentation is encrypted (password-protected)");
    auto stream = cf.read(*entry);
    if (!stream) return std::unexpected(std::move(stream.error()));
    const std::string_view s = *stream;
    if (edit) {
        auto r = by_slides(s, *edit, limits);
        if (r || r.error().message().find("converted text exceeds") != std::string::npos) return r;
    }
    auto all = texts_in(s, 0, s.size());
    if (!all) return std::unexpected(std::move(all.error()));
    md::Output out(limits.max_output_bytes);
    std::set<std::string> seen;
    emit(out, *all, seen);
    return out.finish();
}

}  // namespace nimbrel::file_inspector::readers
