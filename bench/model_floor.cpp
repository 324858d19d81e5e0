// The floor a conversion is measured against: inflate every model part of a project and parse each once with
// expat (elements counted, nothing kept), and with --deflate also deflate each part into a new archive as the
// writer does. Usage: plyv_bench_model_floor <project.3mf> [--deflate <out.zip>]
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <expat.h>

#include "backend/support/zip.hpp"

namespace {

// One expat pass over the text, as the conversion's reader makes it: start and end handlers, no character data.
long elements_in(const std::string& text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    long count = 0;
    XML_SetUserData(parser, &count);
    XML_SetElementHandler(
        parser, [](void* data, const XML_Char*, const XML_Char**) { ++*static_cast<long*>(data); },
        [](void*, const XML_Char*) {});
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok ? count : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--deflate") == 0)) {
        std::fprintf(stderr, "usage: %s <project.3mf> [--deflate <out.zip>]\n", argv[0]);
        return 2;
    }
    const plyv::zip::Reader archive(argv[1]);
    std::optional<plyv::zip::Writer> out;
    if (argc == 4) out.emplace(argv[3]);
    long elements = 0;
    for (const auto& entry : archive.entries()) {
        const std::size_t n = entry.name.size();
        if (entry.is_dir() || n < 6 || entry.name.compare(n - 6, 6, ".model") != 0) continue;
        std::string text = archive.read(entry);
        const long found = elements_in(text);
        if (found < 0) {
            std::fprintf(stderr, "%s: not well-formed\n", entry.name.c_str());
            return 1;
        }
        elements += found;
        if (out) out->add(entry.name, std::move(text));
    }
    if (out) out->close();
    std::printf("%ld elements\n", elements);
    return 0;
}
