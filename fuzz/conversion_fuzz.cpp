// Structure-aware: the inputs are project archives (the real fixtures to start with); the mutator changes one
// member's bytes and zips the project again, so the mutations reach the settings, models and colour plans
// behind the archive layer. Each input then goes through the whole conversion, which must end in a sound
// archive or one of the refusals the service answers as the client's error.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include "backend/converter/converter.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/stages/swap_pauses.hpp"
#include "backend/support/log.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/archive_writer.hpp"
#include "fuzz_support.hpp"

using namespace plyv;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

// Larger projects convert too slowly to fuzz usefully; they still seed the mutator with their members.
constexpr std::size_t MAX_CONVERTED_BYTES = 512 * 1024;
// Room a mutation may add to a member.
constexpr std::size_t MEMBER_GROWTH = 4096;

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t byte_mutation(std::uint8_t* data, std::size_t size, std::size_t max_size) {
    return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_min_level(log::Level::Error);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    static const std::string in_path = fuzz::scratch_path("mutate-in.3mf");
    static const std::string out_path = fuzz::scratch_path("mutate-out.3mf");
    fuzz::write_scratch(in_path, std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const zip::Reader source(in_path);
        const auto& entries = source.entries();
        if (entries.empty()) return byte_mutation(data, size, max_size);
        const std::size_t chosen = seed % entries.size();
        zip::Writer out(out_path);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::string bytes = source.read(entries[i], std::uint64_t{16} << 20);
            if (i == chosen) {
                const std::size_t used = bytes.size();
                bytes.resize(used + MEMBER_GROWTH);
                bytes.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(bytes.data()), used, bytes.size()));
            }
            out.add(entries[i].name, std::move(bytes));
        }
        out.close();
    } catch (const std::exception&) {
        return byte_mutation(data, size, max_size);
    }
    const std::string mutated = read_whole(out_path);
    if (mutated.size() > max_size) return byte_mutation(data, size, max_size);
    std::memcpy(data, mutated.data(), mutated.size());
    return mutated.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MAX_CONVERTED_BYTES) return 0;
    static const std::string source_path = fuzz::scratch_path("source.3mf");
    static const std::string output_path = fuzz::scratch_path("output.3mf");
    fuzz::write_scratch(source_path, std::string_view(reinterpret_cast<const char*>(data), size));

    converter::ConvertArgs args;
    args.source_path = source_path;
    args.reference_path = std::string(PLYV_SOURCE_DIR) + "/profiles/0.20mm Standard - Cube.3mf";
    args.output_path = output_path;
    args.settings.apply_rules = false;
    // The input's size picks the options, so every project meets pauses and a shared toolhead now and then.
    args.settings.insert_swap_pauses = size % 2 == 0;
    if (size % 5 == 0) args.settings.slot_map = {{0, 0}, {1, 0}, {4, 0}};
    try {
        converter::convert(args);
    } catch (const project::ProfileLoadError&) {
        return 0;
    } catch (const stages::RequestOptionError&) {
        return 0;
    } catch (const stages::SwapPlanError&) {
        return 0;
    } catch (const writer::MemberEncodingError&) {
        return 0;
    } catch (const std::exception& e) {
        fuzz::fail(std::string("the service would answer 500: ") + typeid(e).name() + ": " + e.what());
    }
    try {
        const zip::Reader out(output_path);
        std::vector<const zip::EntryInfo*> all;
        for (const auto& entry : out.entries()) all.push_back(&entry);
        out.verify(all);
        project::read_project_settings(output_path);
    } catch (const std::exception& e) {
        fuzz::fail(std::string("a conversion wrote an unreadable project: ") + e.what());
    }
    return 0;
}
