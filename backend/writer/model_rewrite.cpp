// The root model rewritten in one expat pass: translation, producer, painting and measurements together.
#include "backend/writer/model_rewrite.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>

#include <expat.h>

#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/literal_led.hpp"
#include "backend/writer/plate_layout.hpp"
#include "backend/writer/producer.hpp"
#include "backend/writer/triangle_paint.hpp"

namespace plyv::writer {
namespace {

constexpr const char* LOGGER = "plyv.converter";
constexpr std::string_view MMU = "slic3rpe:mmu_segmentation";
constexpr std::string_view PAINT = "paint_color=\"";
// Expat copies what it is given into its own buffer: slices keep that small, and leave the text behind the
// parse free to be written over.
constexpr std::size_t SLICE = std::size_t{1} << 20;

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (const char* at = text.data(), *end = text.data() + text.size();;) {
        const void* found = memmem(at, static_cast<std::size_t>(end - at), word.data(), word.size());
        if (found == nullptr) return count;
        ++count;
        at = static_cast<const char*>(found) + word.size();
    }
}

bool holds(std::string_view text, std::string_view word) {
    return memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

// Where the painting pass would rewrite a value: `paint_color="` after a blank (see remap_painting).
std::size_t painting_places(std::string_view text) {
    std::size_t count = 0;
    for (const char* at = text.data(), *end = text.data() + text.size();;) {
        const void* found = memmem(at, static_cast<std::size_t>(end - at), PAINT.data(), PAINT.size());
        if (found == nullptr) return count;
        const char* hit = static_cast<const char*>(found);
        if (hit != text.data() && std::isspace(static_cast<unsigned char>(hit[-1]))) ++count;
        at = hit + PAINT.size();
    }
}

// One start tag as xml::tokenize reads it, positions from its '<'; false when it would not take it.
bool read_start_tag(std::string_view raw, xml::Token& token) {
    return xml::read_tag(raw, 0, token) && token.kind == xml::Token::StartTag && token.end == raw.size();
}

// Whether an attribute is written `paint_color="…"`, the form the painting pass rewrites.
bool painting_form(std::string_view raw, const xml::TagAttribute& a) {
    if (a.name != "paint_color") return false;
    const std::size_t after = static_cast<std::size_t>(a.name.data() + a.name.size() - raw.data());
    return raw.compare(after, 2, "=\"") == 0;
}

// The highest object id of a model, as split_prusa_volumes counts them: its parts are numbered on from there.
long long highest_object_id(std::string_view text) {
    long long highest = 0;
    constexpr std::string_view OBJECT = "<object";
    for (std::size_t at = 0; (at = text.find(OBJECT, at)) != std::string_view::npos; at += OBJECT.size()) {
        // A start tag ends before the next '<', which no attribute value holds.
        const std::size_t next = text.find('<', at + 1);
        for (const auto& tag : start_tags(text.substr(at, next == std::string_view::npos ? next : next - at), "object")) {
            if (const auto* id = tag.attribute("id")) highest = std::max(highest, text::parse_int(id->value).value_or(0));
        }
    }
    return highest;
}

class Pass {
public:
    Pass(std::string& text, FilamentNumbers& numbers, const RootModelInputs& inputs, const std::string& where,
         std::string producer)
        : buf_(text), numbers_(numbers), inputs_(inputs), where_(where), producer_(std::move(producer)) {
        translating_ = holds(text, "xmlns:slic3rpe=");
        has_version_ = translating_ && holds(text, "BambuStudio:3mfVersion");  // only the translation asks
        painted_ = translating_ ? occurrences(text, MMU) : 0;
        places_ = painting_places(text);
        for (const auto& [id, object] : inputs.prusa_objects) splits_ = splits_ || object.volumes.size() > 1;
        if (splits_) next_id_ = highest_object_id(text);
    }

    // The rewritten text, or nothing when the pass does not take this text (it may have been written over then).
    std::optional<RootModel> run() {
        XML_Parser parser = XML_ParserCreate("UTF-8");
        if (!parser) return std::nullopt;
        parser_ = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(
            parser, [](void* self, const XML_Char* name, const XML_Char** atts) { static_cast<Pass*>(self)->start(name, atts); },
            [](void* self, const XML_Char* name) { static_cast<Pass*>(self)->end(name); });
        // Markup the pass leaves to the rewrites one by one.
        XML_SetCommentHandler(parser, [](void* self, const XML_Char*) { static_cast<Pass*>(self)->give_up(); });
        XML_SetProcessingInstructionHandler(
            parser, [](void* self, const XML_Char*, const XML_Char*) { static_cast<Pass*>(self)->give_up(); });
        XML_SetStartCdataSectionHandler(parser, [](void* self) { static_cast<Pass*>(self)->give_up(); });
        XML_SetStartDoctypeDeclHandler(parser, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            static_cast<Pass*>(self)->give_up();
        });
        bool ok = true, last = false;
        for (std::size_t at = 0; ok && !last;) {
            const std::size_t size = std::min(SLICE, buf_.size() - at);
            last = at + size == buf_.size();
            void* into = XML_GetBuffer(parser, static_cast<int>(size));
            ok = into != nullptr;
            if (!ok) break;
            std::memcpy(into, buf_.data() + at, size);
            at += size;
            ok = XML_ParseBuffer(parser, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
        }
        XML_ParserFree(parser);
        if (!ok || failed_ || in_head_ || found_places_ != places_) {
            if (!in_head_) buf_ = std::string();  // written over from the resources on
            return std::nullopt;
        }
        emit(buf_.data() + in_, buf_.size() - in_, buf_.size());
        // The losses are told only for the text that goes out: a text handed over is remapped again.
        for (const int state : dropped_) numbers_.moved(state, 0, where_);
        if (painted_ != 0) {
            log::info(LOGGER, text::printf("STAGE  prusa-paint: %zu mmu_segmentation attrs → paint_color", painted_));
        }
        RootModel out;
        out.one_pass = true;
        if (in_place_) {
            buf_.resize(out_);
            out.model = std::move(buf_);
        } else {
            out.model = std::move(copy_);
            buf_ = std::string();
        }
        if (inputs_.measures) {
            out.measured = true;
            out.part = reader_.take(out.model);
        }
        if (inputs_.wants_ids) out.model_ids = detail::ModelIds{std::move(object_ids_), std::move(build_ids_)};
        out.split_objects = std::move(result_split_);
        return out;
    }

private:
    void give_up() {
        if (!failed_) XML_StopParser(parser_, XML_FALSE);
        failed_ = true;
    }

    std::size_t out_size() const { return in_head_ ? head_.size() : in_place_ ? out_ : copy_.size(); }

    // Appends to the output; `limit` is how far the input has been read once this is written, which the text
    // written in place may not pass.
    void emit(const char* data, std::size_t n, std::size_t limit) {
        if (n == 0) return;
        if (in_head_) {
            head_.append(data, n);
        } else if (in_place_ && out_ + n <= limit) {
            std::memmove(buf_.data() + out_, data, n);
            out_ += n;
        } else {
            if (in_place_) to_copy();
            copy_.append(data, n);
        }
    }
    void emit(std::string_view s, std::size_t limit) { emit(s.data(), s.size(), limit); }

    // The text grew past what it has read: the rest goes to a buffer of its own.
    void to_copy() {
        in_place_ = false;
        copy_.reserve(buf_.size() - in_ + out_ + (std::size_t{1} << 16));
        copy_.assign(buf_.data(), out_);
    }

    void truncate(std::size_t size) {
        if (in_head_) head_.resize(size);
        else if (in_place_) out_ = size;
        else copy_.resize(size);
    }

    char last_written() const {
        const std::size_t n = out_size();
        if (n == 0) return '\0';
        return in_head_ ? head_[n - 1] : in_place_ ? buf_[n - 1] : copy_[n - 1];
    }

    char written(std::size_t i) const { return in_head_ ? head_[i] : in_place_ ? buf_[i] : copy_[i]; }

    // The text before markup at `at`, written as it is.
    void text_before(std::size_t at) {
        gap_ = at > in_ ? at - in_ : 0;
        emit(buf_.data() + in_, gap_, at);
        in_ = at;
    }

    // Where the blanks closing the text just written start, for the translation, which drops PrusaSlicer's
    // metadata with the blanks before it; npos when no text came before.
    std::size_t blanks_before() const {
        if (gap_ == 0) return std::string::npos;
        const std::size_t end = out_size();
        std::size_t blanks = end;
        while (blanks > end - gap_ && std::isspace(static_cast<unsigned char>(written(blanks - 1)))) --blanks;
        return blanks;
    }

    // An object with volumes to make parts of starts at `from` in the output.
    void note_split(const char* name, std::string_view raw, std::size_t from) {
        if (!splits_ || std::strcmp(name, "object") != 0) return;
        if (split_) return give_up();  // objects do not nest
        const auto tags = start_tags(raw, "object");
        const auto* id = tags.empty() ? nullptr : tags.front().attribute("id");
        const auto found = id ? inputs_.prusa_objects.find(id->value) : inputs_.prusa_objects.end();
        if (found != inputs_.prusa_objects.end() && found->second.volumes.size() > 1) {
            split_ = Split{from, depth_, &found->second};
        }
    }

    void start(const char* name, const char** atts) {
        if (failed_) return;
        const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
        const auto length = static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
        if (at < in_ || at + length > buf_.size() || length < 3) return give_up();
        open_.reset();  // a metadata element holding more than text stays
        const std::string_view raw(buf_.data() + at, length);
        if (inputs_.wants_ids) {
            if (raw.compare(0, 7, "<object") == 0) {
                for (auto& id : detail::model_object_ids(raw)) object_ids_.push_back(std::move(id));
            } else if (raw.compare(0, 5, "<item") == 0) {
                for (auto& id : detail::build_object_ids(raw)) build_ids_.push_back(std::move(id));
            }
        }
        ++depth_;
        const bool resources = in_head_ && raw.compare(0, 10, "<resources") == 0;
        if (!resources && seen_root_ && !noteworthy(name, atts)) {
            // As it stands, with the text before it.
            const std::size_t offset = out_size() + (at - in_);
            note_split(name, raw, offset);
            emit(buf_.data() + in_, at - in_ + length, at + length);
            in_ = at + length;
            if (measures_ && !split_) reader_.start(name, atts, offset);
            if (split_ && raw[length - 2] == '/' && split_->depth == depth_) just_split_ = true, finish_split(in_);
            return;
        }
        text_before(at);
        note_split(name, raw, out_size());
        rewrite_start(raw, name, atts, resources);
        in_ = at + length;
        if (split_ && raw[length - 2] == '/' && split_->depth == depth_) just_split_ = true, finish_split(in_);
    }

    // Whether a start tag may change: the translation's metadata, the dialect's attributes, painting.
    bool noteworthy(const char* name, const char** atts) const {
        if (translating_ && std::strcmp(name, "metadata") == 0) return true;
        for (const char** a = atts; *a; a += 2) {
            const char* n = a[0];
            if (n[0] == 'p' && std::strcmp(n, "paint_color") == 0) return true;
            if (translating_ && n[0] == 's' && std::strncmp(n, "slic3rpe:", 9) == 0) return true;
            if (translating_ && n[0] == 'x' && std::strcmp(n, "xmlns:slic3rpe") == 0) return true;
        }
        return false;
    }

    enum class Action { keep, drop, rename };

    void rewrite_start(std::string_view raw, const char* name, const char** atts, bool resources) {
        const std::size_t limit = in_ + raw.size();
        if (!read_start_tag(raw, token_)) return give_up();
        std::size_t count = 0;
        for (const char** a = atts; *a; a += 2) ++count;
        if (count != token_.attributes.size()) return give_up();
        for (const auto& a : token_.attributes) {
            if (painting_form(raw, a)) ++found_places_;
        }
        actions_.assign(count, Action::keep);
        auto& actions = actions_;
        std::string added;  // after the last attribute
        bool candidate = false, prusa = false;
        if (translating_) {
            if (token_.name == "resources" && !seen_resources_) {
                seen_resources_ = true;
                if (!has_version_) emit(TRANSLATED_VERSION, limit);
            }
            const auto* label = token_.name == "metadata" && !token_.self_closing ? token_.attribute("name") : nullptr;
            if (label != nullptr) {
                prusa = text::starts_with(label->value, "slic3rpe:");
                candidate = prusa || (label->value == "Application" && !seen_application_);
                if (candidate && !prusa) seen_application_ = true;
            }
            if (candidate) {
                // Painting held by an element that may go: the painting pass would never see it.
                for (const auto& a : token_.attributes) {
                    if (a.name == "paint_color" || a.name == MMU) return give_up();
                }
            } else {
                const bool paint = token_.attribute(MMU) != nullptr;
                for (std::size_t i = 0; i < count; ++i) {
                    const auto& a = token_.attributes[i];
                    if (paint && a.name == "paint_color") actions[i] = Action::drop;
                    else if (paint && a.name == MMU) actions[i] = Action::rename;
                    else if (a.name == "xmlns:slic3rpe" || text::starts_with(a.name, "slic3rpe:")) actions[i] = Action::drop;
                }
                if (!seen_root_) {
                    seen_root_ = true;
                    if (token_.name == "model" && token_.attribute("xmlns:BambuStudio") == nullptr) {
                        added = " xmlns:BambuStudio=\"" + std::string(BAMBU_STUDIO_NAMESPACE) + "\"";
                    }
                }
            }
        } else {
            seen_root_ = true;
        }
        if (resources) {
            if (token_.name != "resources") return give_up();
            auto head = with_producer_in_head(std::move(head_), producer_);
            if (!head) return give_up();
            in_head_ = false;
            if (head->size() <= in_) {
                std::memcpy(buf_.data(), head->data(), head->size());
                out_ = head->size();
            } else {
                out_ = 0;
                to_copy();
                copy_.append(*head);
            }
            head_ = std::string();
        }
        if (candidate) {
            const std::size_t blanks = prusa ? blanks_before() : std::string::npos;
            open_ = Open{blanks != std::string::npos ? blanks : out_size(), prusa};
        }

        // The tag as written, and the attributes the measurements read of it.
        tag_.clear();
        values_.clear();
        values_.reserve(count);
        names_.clear();
        const std::size_t first = token_.attributes.empty() ? token_.attributes_end : token_.attributes.front().start;
        tag_.append(raw.substr(0, first));
        auto& paintings = paintings_;
        paintings.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const auto& a = token_.attributes[i];
            const char* value = atts[2 * i + 1];
            if (actions[i] == Action::drop) continue;
            if (actions[i] == Action::keep) {
                tag_.append(raw.substr(a.start, a.end - a.start));
                names_.push_back(atts[2 * i]);
                if (painting_form(raw, a)) {
                    paintings.push_back({tag_.size() - 1 - a.value.size(), a.value.size(), values_.size()});
                }
                values_.emplace_back(value);
                continue;
            }
            const char quote = raw[a.end - 1];
            tag_ += " paint_color=";
            tag_ += quote;
            tag_.append(a.value);
            tag_ += quote;
            names_.push_back("paint_color");
            if (quote == '"') paintings.push_back({tag_.size() - 1 - a.value.size(), a.value.size(), values_.size()});
            values_.emplace_back(value);
        }
        tag_ += added;
        tag_.append(raw.substr(token_.attributes_end));
        // A painted face of a filament the target lacks goes back to its part's own filament (state 0).
        // Inside an object made parts of, the painting is remapped once the parts are written.
        if (split_) paintings.clear();
        for (auto it = paintings.rbegin(); it != paintings.rend(); ++it) {
            const std::string& moved = remapped(std::string(tag_.data() + it->at, it->size));
            if (moved.empty()) continue;
            tag_.replace(it->at, it->size, moved);
            values_[it->value] = moved;
        }
        attributes_.clear();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            attributes_.push_back(names_[i]);
            attributes_.push_back(values_[i].c_str());
        }
        attributes_.push_back(nullptr);
        const std::size_t offset = out_size();
        emit(tag_, limit);
        if (measures_ && !split_) reader_.start(name, attributes_.data(), offset);
    }

    // The object's element as written so far becomes its parts and components, then takes its painting; the
    // measurements read the text that replaces it.
    void finish_split(std::size_t limit) {
        const Split split = *split_;
        split_.reset();
        const std::size_t end = out_size();
        std::string piece = in_head_ ? head_.substr(split.from, end - split.from)
                            : in_place_ ? std::string(buf_.data() + split.from, end - split.from)
                                        : copy_.substr(split.from, end - split.from);
        const auto tags = start_tags(piece, "object");
        if (tags.empty() || tags.front().start != 0) return give_up();
        if (auto made = split_prusa_object(piece, tags.front(), *split.object, next_id_)) {
            apply_edits(piece, {made->edit});
            result_split_.push_back(std::move(made->object));
        }
        FilamentNumbers scratch(numbers_);
        piece = remap_painting(std::move(piece), scratch, where_);
        if (auto lost = scratch.dropped().find(where_); lost != scratch.dropped().end()) {
            dropped_.insert(lost->second.begin(), lost->second.end());
        }
        truncate(split.from);
        emit(piece, limit);
        if (inputs_.measures && !read_piece(piece, split.from)) give_up();
    }

    // The measurements of a piece of the output written at `base`, read as the part's own elements.
    bool read_piece(const std::string& piece, std::size_t base) {
        struct Feed {
            project::ModelPartReader& reader;
            XML_Parser parser;
            std::size_t base;
            int depth = 0;
        };
        XML_Parser parser = XML_ParserCreate("UTF-8");
        if (!parser) return false;
        Feed feed{reader_, parser, base};
        XML_SetUserData(parser, &feed);
        XML_SetElementHandler(
            parser,
            [](void* data, const XML_Char* name, const XML_Char** atts) {
                auto& f = *static_cast<Feed*>(data);
                if (f.depth++ == 0) return;  // the wrapper
                f.reader.start(name, atts, f.base + static_cast<std::size_t>(XML_GetCurrentByteIndex(f.parser)) - 3);
            },
            [](void* data, const XML_Char*) {
                auto& f = *static_cast<Feed*>(data);
                if (--f.depth > 0) f.reader.end();
            });
        const std::string wrapped = "<w>" + piece + "</w>";
        const bool ok = XML_Parse(parser, wrapped.data(), static_cast<int>(wrapped.size()), XML_TRUE) == XML_STATUS_OK;
        XML_ParserFree(parser);
        return ok;
    }

    // A painting code as the target's numbers write it; empty when it stays. Codes repeat over a mesh: each is
    // decoded once.
    const std::string& remapped(const std::string& code) {
        auto [at, fresh] = remapped_.try_emplace(code);
        if (!fresh) return at->second;
        auto moved = remap_paint(code, [&](int state) {
            if (state == 0) return 0;
            const auto target = numbers_.target_of(state);
            if (!target) dropped_.insert(state);
            return target.value_or(0);
        });
        if (moved && *moved != code) at->second = std::move(*moved);
        return at->second;
    }

    void end(const char* name) {
        if (failed_) return;
        const auto length = static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
        if (length == 0) {  // the end of an empty element, written with its start
            if (measures_ && !split_ && !just_split_) reader_.end();
            just_split_ = false;
            --depth_;
            return;
        }
        const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
        if (at < in_ || at + length > buf_.size()) return give_up();
        text_before(at);
        if (open_ && std::strcmp(name, "metadata") == 0) {
            // PrusaSlicer's own metadata goes; the application's is the target's until the producer is set.
            truncate(open_->from);
            const char before = last_written();
            if (before != '\0' && before != '>' && !std::isspace(static_cast<unsigned char>(before))) return give_up();
            if (!open_->prusa) emit(TRANSLATED_APPLICATION, at + length);
        } else {
            emit(buf_.data() + at, length, at + length);
        }
        open_.reset();
        in_ = at + length;
        if (measures_ && !split_) reader_.end();
        if (split_ && split_->depth == depth_) finish_split(in_);
        --depth_;
    }

    struct Open {
        std::size_t from = 0;  // in the output
        bool prusa = false;
    };
    struct Painting {
        std::size_t at, size, value;  // in tag_, and which of values_
    };
    struct Split {
        std::size_t from = 0;  // where the object's start tag is written
        int depth = 0;
        const PrusaObject* object = nullptr;
    };

    std::string& buf_;
    FilamentNumbers& numbers_;
    const RootModelInputs& inputs_;
    const std::string& where_;
    const bool measures_ = inputs_.measures;
    const std::string producer_;
    XML_Parser parser_ = nullptr;
    bool translating_ = false, has_version_ = false;
    std::size_t painted_ = 0;
    std::size_t places_ = 0, found_places_ = 0;
    bool failed_ = false;
    std::set<int> dropped_;  // painted states the target lacks
    bool splits_ = false;    // some object has volumes to make parts of
    long long next_id_ = 0;
    int depth_ = 0;
    std::optional<Split> split_;
    bool just_split_ = false;  // the empty object element just made parts of
    std::vector<SplitObject> result_split_;

    std::size_t in_ = 0;  // input read and written
    bool in_head_ = true, in_place_ = true;
    std::string head_, copy_;
    std::size_t out_ = 0;  // written in place
    std::size_t gap_ = 0;  // the text written just before the markup at hand

    bool seen_root_ = false, seen_resources_ = false, seen_application_ = false;
    std::optional<Open> open_;

    xml::Token token_;
    std::vector<Action> actions_;
    std::vector<Painting> paintings_;
    std::unordered_map<std::string, std::string> remapped_;
    std::string tag_;
    std::vector<std::string> values_;
    std::vector<const char*> names_, attributes_;

    project::ModelPartReader reader_;
    std::vector<std::string> object_ids_, build_ids_;
};

// What the pass cannot give in the same bytes as the rewrites one by one.
bool passes_needed(const std::string& text, const RootModelInputs& inputs) {
    if (inputs.from_cura) return true;
    if (const std::size_t build = text.rfind("<build"); build != std::string::npos) {
        if (std::string_view(text).substr(build).find("path=") != std::string_view::npos) return true;
    }
    return text.size() > std::size_t{INT32_MAX};
}

}  // namespace

std::optional<RootModel> rewrite_root_model(std::string& text, FilamentNumbers& numbers, const RootModelInputs& inputs,
                                            const std::string& where) {
    if (passes_needed(text, inputs)) return std::nullopt;
    const bool beds = saved_with_multiple_beds(text);
    std::string producer = inputs.producer_of(text);
    std::optional<RootModel> done = Pass(text, numbers, inputs, where, std::move(producer)).run();
    if (done) done->beds_by_position = beds;
    return done;
}

}  // namespace plyv::writer
