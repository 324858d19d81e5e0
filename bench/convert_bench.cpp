// Whole conversions beside the floor for the same archive: raw-copying every member and writing the new settings;
// and the standalone project check (`plyvane check`) of each conversion's output, which a conversion itself no
// longer runs on the written file.
//
// Each repetition runs in a forked child so that its peak resident set is its own (wait4's ru_maxrss); the child
// runs the work twice, times the second run as a long-running service would see it, and hands the seconds back
// through a pipe, so fork and exit cost nothing here. Scratch files go to the temporary folder: TMPDIR=/dev/shm
// keeps other disk traffic out of the figures.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/check/checker.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/converter/converter.hpp"
#include "backend/support/resources.hpp"
#include "backend/support/log.hpp"
#include "backend/support/zip.hpp"

namespace fs = std::filesystem;
using namespace plyv;

namespace {

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("plyv-convert-bench-" + name); }

fs::path u1_project() {
    for (const auto& item : fs::directory_iterator(fs::path(PLYV_FIXTURES_DIR) / "snapmaker_u1")) {
        if (item.path().extension() == ".3mf") return item.path();
    }
    return {};
}

fs::path bundled_standard() { return resource_root() / "profiles" / "0.20mm Standard - Cube.3mf"; }

// The synthetic PrusaSlicer project with a ~100 MB model part, generated once.
fs::path prusa_project() {
    const fs::path path = scratch("prusa-100mb.3mf");
    if (!fs::exists(path)) {
        const std::string command = std::string(PLYV_TOOLS_DIR) + "/make-prusa-project --mb 100 '" + path.string() + "'";
        if (std::system(command.c_str()) != 0) return {};
    }
    return path;
}

struct Case {
    fs::path source;
    fs::path reference;
};

void convert_once(const Case& c, const fs::path& out) {
    converter::ConvertArgs args{c.source.string(), c.reference.string(), out.string(), {}, {}, false};
    args.settings.apply_rules = false;
    converter::convert(args);
}

// The least any conversion of this archive must do: every member copied as stored, the new settings written,
// and, when `translate_model` is set, the model part inflated, translated and deflated once.
void floor_once(const Case& c, const fs::path& out, const std::string& settings_bytes, bool translate_model) {
    zip::Reader source(c.source.string());
    zip::Writer writer(out.string());
    bool wrote_settings = false;
    for (const auto& entry : source.entries()) {
        if (entry.name == "Metadata/project_settings.config") {
            writer.add(entry.name, settings_bytes);
            wrote_settings = true;
        } else if (translate_model && entry.name == "3D/3dmodel.model") {
            writer.add_with_header(entry, writer::translate_prusa_model(source.read(entry)));
        } else {
            writer.copy_raw(source, entry);
        }
    }
    if (!wrote_settings) writer.add("Metadata/project_settings.config", settings_bytes);
    writer.close();
}

// One repetition in a child process: its own wall time and its own peak RSS.
void measure(benchmark::State& state, const std::function<void()>& work) {
    double peak_mb = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            log::set_min_level(log::Level::Warning);
            int status = 0;
            auto started = std::chrono::steady_clock::now();
            try {
                work();  // untimed: the child's first touches of its copied-on-write heap
                started = std::chrono::steady_clock::now();
                work();
            } catch (...) {
                status = 1;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            (void)!write(fds[1], &seconds, sizeof seconds);
            _exit(status);
        }
        close(fds[1]);
        double seconds = 0;
        const bool got = read(fds[0], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
        close(fds[0]);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the work failed");
        state.SetIterationTime(seconds);
        peak_mb = std::max(peak_mb, static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    state.counters["peak_rss_MB"] = peak_mb;
}

void run_case(benchmark::State& state, const Case& c, bool floor, bool translate_model) {
    if (c.source.empty() || !fs::exists(c.source) || !fs::exists(c.reference)) {
        return state.SkipWithError("missing input archive");
    }
    const fs::path out = scratch(c.source.stem().string() + (floor ? "-floor.3mf" : "-out.3mf"));
    // One conversion in this process first: the children then start as a long-running service would, with the
    // one-time set-up (compiled patterns, the archive library's random source) done, for both sides alike.
    // Its settings are what the floor writes.
    const fs::path converted = scratch(c.source.stem().string() + "-warm.3mf");
    log::set_min_level(log::Level::Warning);
    convert_once(c, converted);
    const std::string settings = zip::Reader(converted.string()).read("Metadata/project_settings.config");
    fs::remove(converted);
    if (!floor) {
        measure(state, [&] { convert_once(c, out); });
    } else {
        measure(state, [&] { floor_once(c, out, settings, translate_model); });
    }
    state.counters["output_MB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
    fs::remove(out);
}

// check_project on the converted output, against the reference as its printer.
void run_check_case(benchmark::State& state, const Case& c) {
    if (c.source.empty() || !fs::exists(c.source) || !fs::exists(c.reference)) {
        return state.SkipWithError("missing input archive");
    }
    const fs::path converted = scratch(c.source.stem().string() + "-checked.3mf");
    log::set_min_level(log::Level::Warning);
    convert_once(c, converted);
    SettingsMap settings = project::read_project_settings(c.reference.string());
    const check::Printer printer{"reference", std::move(settings)};
    check::check_project(converted.string(), printer);  // warm, as above
    measure(state, [&] { check::check_project(converted.string(), printer); });
    fs::remove(converted);
}

Case u1_against_itself() { return {u1_project(), u1_project()}; }
Case coin_against_standard() {
    return {fs::path(PLYV_FIXTURES_DIR) / "bambu" / "multicolor-test-coin.3mf", bundled_standard()};
}
Case prusa_against_standard() { return {prusa_project(), bundled_standard()}; }

void BM_u1_self_convert(benchmark::State& s) { run_case(s, u1_against_itself(), false, false); }
void BM_u1_self_floor(benchmark::State& s) { run_case(s, u1_against_itself(), true, false); }
void BM_coin_convert(benchmark::State& s) { run_case(s, coin_against_standard(), false, false); }
void BM_coin_floor(benchmark::State& s) { run_case(s, coin_against_standard(), true, false); }
void BM_prusa100_convert(benchmark::State& s) { run_case(s, prusa_against_standard(), false, false); }
void BM_prusa100_floor(benchmark::State& s) { run_case(s, prusa_against_standard(), true, true); }
void BM_u1_self_check_output(benchmark::State& s) { run_check_case(s, u1_against_itself()); }
void BM_coin_check_output(benchmark::State& s) { run_check_case(s, coin_against_standard()); }
void BM_prusa100_check_output(benchmark::State& s) { run_check_case(s, prusa_against_standard()); }

#define PLYV_CONVERT_BENCH(fn, reps) \
    BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(reps)

PLYV_CONVERT_BENCH(BM_u1_self_convert, 9);
PLYV_CONVERT_BENCH(BM_u1_self_floor, 9);
PLYV_CONVERT_BENCH(BM_coin_convert, 15);
PLYV_CONVERT_BENCH(BM_coin_floor, 15);
PLYV_CONVERT_BENCH(BM_prusa100_convert, 5);
PLYV_CONVERT_BENCH(BM_prusa100_floor, 5);
PLYV_CONVERT_BENCH(BM_u1_self_check_output, 9);
PLYV_CONVERT_BENCH(BM_coin_check_output, 15);
PLYV_CONVERT_BENCH(BM_prusa100_check_output, 5);

}  // namespace

BENCHMARK_MAIN();
