// Form bodies as the service receives them: the first line is the Content-Type, the rest the body. A bad
// body is a 400, file parts point inside the body, and the upload reader and the saver hand back exactly their
// bytes, or a 413 past the size limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/service/http.hpp"
#include "backend/service/refusal_answer.hpp"
#include "backend/service/safe_io.hpp"
#include "fuzz_support.hpp"

using namespace plyv;
using namespace plyv::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    // Without a line break there is no header line to split off, so the input is skipped.
    if (line_end == std::string::npos) return 0;
    Request request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", input.substr(0, line_end));
    // The body is a view into input, which must outlive the form; the pointer check below compares
    // against this same memory.
    const std::string_view body = std::string_view(input).substr(line_end + 1);
    request.body = body;
    try {
        const Form form = parse_form(request);
        for (const auto& [name, part] : form.files) {
            // An empty part passes whatever its pointer, since it has no bytes that could lie
            // outside.
            const bool inside = part.data.empty() || (part.data.data() >= body.data() &&
                                                      part.data.data() + part.data.size() <= body.data() + body.size());
            if (!inside) fuzz::fail("a file part outside the body");
            FilePartReader reader(part);
            std::string read;
            // Reading 7 bytes at a time makes longer parts span several calls: 20 bytes take at
            // least three. An empty piece marks the end.
            for (std::string_view piece = reader.read(7); !piece.empty(); piece = reader.read(7)) read += piece;
            if (read != part.data) fuzz::fail("the upload reader changed a part");
            static const std::string saved_path = fuzz::scratch_path("upload.3mf");
            constexpr std::uint64_t limit = 512;
            try {
                // The first reader has been read to its end, so saving needs a fresh one.
                FilePartReader saver(part);
                if (service::save_upload(saver, saved_path, limit) != part.data.size()) fuzz::fail("save_upload size");
                // Together with the catch below this pins the edge: 512 bytes must be saved, 513
                // must be refused with 413.
                if (part.data.size() > limit) fuzz::fail("save_upload kept a file past its limit");
            } catch (const HttpError& e) {
                if (service::http_status(e.kind) != 413 || part.data.size() <= limit) fuzz::fail("save_upload refused a part within its limit");
            }
            (void)name;
        }
        for (const auto& [name, value] : form.fields) {
            (void)form.text_or(name, "");
            // A field that isn't a boolean may be refused; catching that here lets the loop go on
            // to the remaining fields.
            try {
                (void)form.boolean_or(name, false);
            } catch (const RequestValidationError&) {
            }
            (void)value;
        }
    } catch (const HttpError& e) {
        // The 413 of save_upload is caught further in, so a refusal of the form itself arrives
        // here and must be 400.
        if (service::http_status(e.kind) != 400) fuzz::fail("a malformed form answered other than 400");
    } catch (const RequestValidationError&) {
    }
    return 0;
}
