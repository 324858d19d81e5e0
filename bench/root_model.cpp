// The root model of a project rewritten for the target, timed in one process: the single pass against the
// rewrites one by one, each from the inflated text on, or (parse) the part's measurements alone, as the source's
// reading takes them; with --deflate the rewritten part is also deflated into a new archive, as the writer adds it,
// to set beside plyv_bench_model_floor --deflate. Usage: plyv_bench_root_model <project.3mf> [pass|passes|parse]
// [--deflate <out.zip>]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "backend/support/zip.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/model_parts.hpp"
#include "backend/writer/prusa_volumes.hpp"

int main(int argc, char** argv) {
    std::optional<std::string> deflate_to;
    if (argc >= 4 && std::strcmp(argv[argc - 2], "--deflate") == 0) {
        deflate_to = argv[argc - 1];
        argc -= 2;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <project.3mf> [pass|passes|parse] [--deflate <out.zip>]\n", argv[0]);
        return 2;
    }
    const bool passes = argc == 3 && std::strcmp(argv[2], "passes") == 0;
    if (argc == 3 && std::strcmp(argv[2], "parse") == 0) {
        const std::string text = plyv::zip::Reader(argv[1]).read("3D/3dmodel.model");
        const auto start = std::chrono::steady_clock::now();
        const auto part = plyv::project::read_model_part(text);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("parse: %.3f s, %zu objects\n", seconds, part ? part->objects.size() : 0);
        return 0;
    }
    const plyv::zip::Reader archive(argv[1]);
    const auto config = archive.read_if_present("Metadata/Slic3r_PE_model.config");
    const std::map<std::string, plyv::writer::PrusaObject> objects =
        config ? plyv::writer::prusa_volumes(*config) : std::map<std::string, plyv::writer::PrusaObject>{};
    const plyv::project::SlotRemap remap = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    plyv::writer::FilamentNumbers numbers(remap, 4);
    const plyv::writer::ProducerOf producer = [](const std::string&) { return std::string("BambuStudio-02.03.01.51"); };
    const plyv::writer::RootModelInputs inputs{false, true, true, objects, producer};
    const auto* entry = archive.find("3D/3dmodel.model");
    if (entry == nullptr) return 1;
    const auto start = std::chrono::steady_clock::now();
    // Each from the archive on: the pass's time holds its inflate.
    plyv::writer::RootModel root =
        passes ? plyv::writer::root_model_by_passes(archive.read(*entry), numbers, inputs, "3dmodel.model")
               : plyv::writer::convert_root_model(archive, "source", *entry, numbers, inputs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (deflate_to) {
        plyv::zip::Writer out(*deflate_to);
        out.add("3D/3dmodel.model", std::move(root.model));
        out.close();
    }
    std::printf("%s: %.3f s, %s\n", passes ? "passes" : "pass", seconds,
                root.one_pass ? "one pass" : "one by one");
    return 0;
}
