// Output archive writer speed: the real U1 project beside a bare raw copy, and a ~100 MB PrusaSlicer project
// through translation, placement and deflate, with the process's peak memory.
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/producer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/project/toolheads.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"

namespace fs = std::filesystem;
using namespace plyv;
using project::SlotRemap;

namespace {

// Kept as text because it goes unchanged into both the generator's --mb argument and the cached
// file's name.
constexpr const char* PRUSA_MB = "88";  // the tool's size is approximate: this gives a model part of about 100 MB

// The path is the same on every run, so each benchmark passes a name of its own and removes the
// file when it is done.
fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("plyv-writer-bench-" + name); }

std::vector<fs::path> snapmaker_projects() {
    std::vector<fs::path> projects;
    // Directory order is unspecified, so the list is sorted below: the same fixtures then run in
    // the same order each time, and front() names the same reference project for the PrusaSlicer
    // benchmark.
    for (const auto& item : fs::directory_iterator(fs::path(PLYV_FIXTURES_DIR) / "snapmaker_u1"))
        if (item.path().extension() == ".3mf") projects.push_back(item.path());
    std::sort(projects.begin(), projects.end());
    return projects;
}

// Generated once per machine; the same arguments always give the same bytes.
const fs::path& prusa_project() {
    // The static runs the generator at most once per process, and the exists() check carries the
    // file over to later runs. The size is part of the name, so a changed PRUSA_MB makes a new
    // project instead of reusing the old one.
    static const fs::path path = [] {
        fs::path out = fs::temp_directory_path() / (std::string("plyv-bench-prusa-") + PRUSA_MB + "mb.3mf");
        if (!fs::exists(out)) {
            const std::string command = std::string(PLYV_TOOLS_DIR) + "/make-prusa-project '" + out.string() +
                                        "' --mb " + PRUSA_MB + " >/dev/null";
            // A failed run may leave part of a file, which the next run would take for a finished
            // project. The path is returned either way, so callers must test that it exists before
            // reading it.
            if (std::system(command.c_str()) != 0) fs::remove(out);
        }
        return out;
    }();
    return path;
}

// Peak resident memory since the last reset, from the kernel's high-water mark.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads one memory field, given in kB, as MiB: for a line "VmHWM:  204800 kB", stod skips the
// blanks, stops at the unit and yields 204800, and the result is 200. A field that isn't found
// gives 0.
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon makes the whole field name match, and searching from position 0 accepts it
        // only at the start of the line.
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// Maps each filament slot to itself, so that the writer runs without moving any filament: four
// entries in filament_settings_id give 0 to 0 up to 3 to 3. A missing or non-array setting gives
// an empty remap.
SlotRemap identity(const SettingsMap& settings) {
    SlotRemap remap;
    auto ids = settings.find("filament_settings_id");
    if (ids != settings.end() && ids->is_array()) {
        for (int i = 0; i < static_cast<int>(ids->size()); ++i) remap[i] = i;
    }
    return remap;
}

// The reference archive is opened and its application read inside this call, so that cost is part
// of every timed write.
void write(const std::string& source, const std::string& reference, const fs::path& out, const SettingsMap& merged,
           const SlotRemap& remap) {
    // The reference's producer, as the converter hands it over with each conversion.
    writer::write_output_archive({.source_path = source,
                                  .output_path = out.string(),
                                  .new_project_settings = merged,
                                  .remap = remap,
                                  .reference = {.application = writer::reference_application(zip::Reader(reference))}});
}

void writer_snapmaker_u1(benchmark::State& state) {
    log::set_min_level(log::Level::Warning);
    const auto projects = snapmaker_projects();
    if (projects.empty()) return state.SkipWithError("no Snapmaker U1 fixtures");
    // Settings are parsed ahead of the timed loop, one per project in the same order, as the loop
    // pairs the two lists by index.
    std::vector<SettingsMap> settings;
    for (const auto& p : projects)
        settings.push_back(json::parse(zip::Reader(p.string()).read("Metadata/project_settings.config")));
    const fs::path out = scratch("u1.3mf");
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // One iteration writes the whole set of projects, so the reported time is for all of them
        // together, not for one archive.
        for (std::size_t i = 0; i < projects.size(); ++i) {
            write(projects[i].string(), projects[i].string(), out, settings[i], identity(settings[i]));
            // Counts the size of the source archive on disk, as the raw copy does, so the two
            // throughputs can be compared directly.
            bytes += static_cast<std::int64_t>(fs::file_size(projects[i]));
        }
    }
    // The library expects the total over all iterations and divides it by the measured time
    // itself.
    state.SetBytesProcessed(bytes);
    fs::remove(out);
}
BENCHMARK(writer_snapmaker_u1)->Unit(benchmark::kMillisecond);

// The floor under the writer: every member copied raw, nothing read or rewritten.
void raw_copy_snapmaker_u1(benchmark::State& state) {
    const auto projects = snapmaker_projects();
    if (projects.empty()) return state.SkipWithError("no Snapmaker U1 fixtures");
    const fs::path out = scratch("copy.3mf");
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& project : projects) {
            zip::Reader reader(project.string());
            zip::Writer writer(out.string());
            for (const auto& entry : reader.entries()) writer.copy_raw(reader, entry);
            // Closing inside the loop puts the finishing of the archive into the measured time,
            // and the output is complete before the next project overwrites it.
            writer.close();
            bytes += static_cast<std::int64_t>(fs::file_size(project));
        }
    }
    state.SetBytesProcessed(bytes);
    fs::remove(out);
}
BENCHMARK(raw_copy_snapmaker_u1)->Unit(benchmark::kMillisecond);

// Stands in for the converter's merged settings: a bed of 270 by 270 (0.5 to 270.5 and 1 to 271)
// and four filaments, which match the four slots of the remap used with it.
SettingsMap u1_like_settings() {
    return SettingsMap{{"printable_area", Json::array({"0.5x1", "270.5x1", "270.5x271", "0.5x271"})},
                       {"filament_colour", Json::array({"#FF8000", "#FF8000", "#FF8000", "#FF8000"})},
                       {"filament_settings_id", Json::array({"PLA @0", "PLA @1", "PLA @2", "PLA @3"})},
                       {"printer_model", "Snapmaker U1"}};
}

// The whole writer on a PrusaSlicer project: inflate, UTF-8 check, translation, placement, deflate, added members.
void writer_prusa_100mb(benchmark::State& state) {
    log::set_min_level(log::Level::Warning);
    const fs::path& source = prusa_project();
    if (!fs::exists(source)) return state.SkipWithError("make-prusa-project failed");
    const std::string reference = snapmaker_projects().front().string();
    const SettingsMap merged = u1_like_settings();
    const SlotRemap remap{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    const fs::path out = scratch("prusa.3mf");
    const double model_mb = static_cast<double>(zip::Reader(source.string()).find("3D/3dmodel.model")->size) / 1e6;
    // A negative value marks the starting memory as not yet taken; real readings are zero or more.
    double peak = 0, before = -1;
    for (auto _ : state) {
        // Removing the old output and reading the memory figures happen with the clock stopped, so
        // only write() is timed.
        state.PauseTiming();
        fs::remove(out);
        // Taken on the first iteration only, since later ones may start with memory still held
        // from an earlier write.
        if (before < 0) before = status_mib("VmRSS");
        // Brings the high-water mark down to the current use, so the peak read after write()
        // belongs to this iteration and not to an earlier one or to another benchmark.
        reset_peak_rss();
        state.ResumeTiming();
        write(source.string(), reference, out, merged, remap);
        state.PauseTiming();
        peak = std::max(peak, status_mib("VmHWM"));
        state.ResumeTiming();
    }
    // Throughput is based on the model part's size, not the archive's: three iterations over a 100
    // MB model count as 300 MB.
    state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * model_mb * 1e6));
    state.counters["model_MB"] = model_mb;
    state.counters["rss_at_start_MiB"] = before;
    state.counters["peak_rss_MiB"] = peak;
    // The last iteration's output is still on disk here, because the loop removes it only at the
    // start of an iteration. This must stay ahead of the final remove.
    state.counters["output_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
    fs::remove(out);
}
// Rates use wall-clock time instead of the main thread's CPU time, and the count is fixed at three
// so the library doesn't search for one by itself.
BENCHMARK(writer_prusa_100mb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Loaded on first use and kept until the process ends, shared by both translation benchmarks.
// Those are registered after the peak memory benchmark, so in the default order this text doesn't
// add to its figures.
const std::string& prusa_model_text() {
    static const std::string text = utf8::decode_strict(zip::Reader(prusa_project().string()).read("3D/3dmodel.model"));
    return text;
}

// The model part stages alone, on the text in memory.
void translate_prusa_100mb(benchmark::State& state) {
    log::set_min_level(log::Level::Warning);
    if (!fs::exists(prusa_project())) return state.SkipWithError("make-prusa-project failed");
    const std::string& text = prusa_model_text();
    for (auto _ : state) {
        state.PauseTiming();
        // The translation consumes its argument, so each iteration needs a fresh copy, made while
        // the clock is stopped.
        std::string copy = text;
        state.ResumeTiming();
        std::string translated = writer::translate_prusa_model(std::move(copy));
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(translated.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(translate_prusa_100mb)->Unit(benchmark::kMillisecond)->Iterations(5);

// What translation costs when each removal is one regex pass over the whole text: the reason for the windows.
void translate_prusa_100mb_whole_text_passes(benchmark::State& state) {
    if (!fs::exists(prusa_project())) return state.SkipWithError("make-prusa-project failed");
    const std::string& text = prusa_model_text();
    // This pass must run before the general attribute pass, whose pattern also matches
    // mmu_segmentation and would delete the painting. For example, slic3rpe:mmu_segmentation="4"
    // becomes paint_color="4".
    const re::Regex painting(R"re(\s+slic3rpe:mmu_segmentation="([^"]*)")re");
    const re::Regex declaration(R"re(\s+xmlns:slic3rpe="[^"]*")re");
    const re::Regex attribute(R"re(\s+slic3rpe:\w+="[^"]*")re");
    const re::Regex metadata(R"re(\s*<metadata\s+name="slic3rpe:[^"]*">[^<]*</metadata>)re");
    for (auto _ : state) {
        // The passes build new strings and leave the shared text as it was, so no paused copy is
        // needed here.
        std::string t = painting.replace(text, [](const re::Match& m) { return " paint_color=\"" + m.str(1) + "\""; });
        t = declaration.replace_literal(t, "");
        t = attribute.replace_literal(t, "");
        t = metadata.replace_literal(t, "");
        benchmark::DoNotOptimize(t.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(translate_prusa_100mb_whole_text_passes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
