// ZIP adapter speed: raw copies of a real project, one 100 MiB text member deflated each way, and its inflate.
#include "backend/support/zip.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using plyv::zip::Reader;
using plyv::zip::Writer;

namespace {

// 104,857,600 bytes. The size_t operand makes the shift happen in the type the sizes are compared
// in.
constexpr std::size_t LARGE_MEMBER = std::size_t{100} << 20;
const char* const MODEL = "3D/Objects/object_1.model";

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("plyv-zip-bench-" + name); }

// Vertex lines with random coordinates: about as compressible as a real model part.
const std::string& large_text() {
    // Generated once and shared by the write and read benchmarks, with a fixed seed so that
    // repeated runs of one build work on the same bytes.
    static const std::string text = [] {
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> coord(0, 250000);
        std::string out;
        // The last line is added while the text is still below the target and is shorter than 96
        // characters, so this reserve avoids any reallocation.
        out.reserve(LARGE_MEMBER + 96);
        char line[96];
        while (out.size() < LARGE_MEMBER) {
            // The whole and the fractional part of a coordinate come from separate draws: 123456 /
            // 1000 = 123 and 7042 % 1000 = 42 give "123.042". A line is at most 51 characters,
            // well inside the buffer, so n is also the number of characters stored.
            const int n = std::snprintf(line, sizeof line, "     <vertex x=\"%d.%03d\" y=\"%d.%03d\" z=\"%d.%03d\"/>\n",
                                        coord(rng) / 1000, coord(rng) % 1000, coord(rng) / 1000, coord(rng) % 1000,
                                        coord(rng) / 1000, coord(rng) % 1000);
            out.append(line, static_cast<std::size_t>(n));
        }
        // Cuts the last line short to reach the exact size; the text is only data to compress and
        // need not be well formed.
        out.resize(LARGE_MEMBER);
        return out;
    }();
    return text;
}

void copy_raw_snapmaker(benchmark::State& state) {
    std::vector<fs::path> projects;
    for (const auto& item : fs::directory_iterator(fs::path(PLYV_FIXTURES_DIR) / "snapmaker_u1"))
        if (item.path().extension() == ".3mf") projects.push_back(item.path());
    // Sorted because the directory order is unspecified and would otherwise vary the order of
    // work.
    std::sort(projects.begin(), projects.end());
    if (projects.empty()) return state.SkipWithError("no Snapmaker U1 fixtures");
    const fs::path out = scratch("copy.3mf");
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& project : projects) {
            Reader reader(project.string());
            Writer writer(out.string());
            for (const auto& entry : reader.entries()) writer.copy_raw(reader, entry);
            writer.close();
            bytes += static_cast<std::int64_t>(fs::file_size(project));
        }
    }
    state.SetBytesProcessed(bytes);
    fs::remove(out);
}
BENCHMARK(copy_raw_snapmaker)->Unit(benchmark::kMillisecond);

// Writes the same text with the given deflater, so the registered variants differ in nothing else.
// Opening and closing the archive are timed too, since the member is only complete on disk after
// close().
void add_large_member(benchmark::State& state, Writer::Deflater deflater) {
    const std::string& text = large_text();
    const fs::path out = scratch("add.zip");
    for (auto _ : state) {
        state.PauseTiming();
        // add() is given the string by move, so each iteration needs its own copy, made while the
        // timer is paused.
        std::string data = text;
        state.ResumeTiming();
        Writer writer(out.string());
        writer.set_deflater(deflater);
        writer.add(MODEL, std::move(data));
        writer.close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Uncompressed text over the size of the whole archive, headers included; higher means better
    // compression. The file is the one from the last iteration.
    state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(fs::file_size(out));
    fs::remove(out);
}
// Wall time is used for the four variants because CPU time of the calling thread would hide work
// done on other threads and make a threaded deflater look faster than it is.
BENCHMARK_CAPTURE(add_large_member, zlib6_in_libzip, Writer::Deflater::Libzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(add_large_member, libdeflate6, Writer::Deflater::Libdeflate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(add_large_member, zlib6_chunked_threads, Writer::Deflater::Chunked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(add_large_member, automatic, Writer::Deflater::Automatic)->Unit(benchmark::kMillisecond)->UseRealTime();

void read_large_member(benchmark::State& state) {
    const fs::path path = scratch("read.zip");
    {
        // The archive is prepared once before the timed loop, and the scope ends the writer before
        // the reader opens the file.
        Writer writer(path.string());
        writer.set_deflater(Writer::Deflater::Libdeflate);
        writer.add(MODEL, large_text());
        writer.close();
    }
    // One reader serves the whole loop, so opening the archive is not measured, only finding and
    // inflating the member.
    Reader reader(path.string());
    for (auto _ : state) {
        std::string data = reader.read(MODEL);
        benchmark::DoNotOptimize(data.data());
    }
    // Throughput is in uncompressed bytes, the same measure as in add_large_member.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_text().size()));
    fs::remove(path);
}
BENCHMARK(read_large_member)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
