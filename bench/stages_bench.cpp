// Settings stage speed on the largest real settings map among the fixtures, against the U1 project as reference.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/stages/gcode_swapper.hpp"
#include "backend/stages/key_filter.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/json.hpp"
#include "backend/support/zip.hpp"

namespace fs = std::filesystem;
using namespace plyv;
using namespace plyv::stages;

namespace {

const char* const SETTINGS_MEMBER = "Metadata/project_settings.config";

// Built once by inputs() and then only read through a const reference, so the benchmarks all
// measure the same data. While ok is false the other fields may be partly filled and must not be
// used.
struct Inputs {
    std::string source_name;
    SettingsMap source;
    SettingsMap reference;
    KeySet schema;
    std::vector<rules::RuleDefinition> rules;
    rules::FilamentContext ctx;
    bool ok = false;
};

// An unreadable archive and one without the settings member both give an empty string, so a single
// bad fixture does not end the scan in inputs().
std::string settings_text(const fs::path& project) {
    try {
        return zip::Reader(project.string()).read_if_present(SETTINGS_MEMBER).value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

rules::RuleDefinition rule(std::string name, rules::RuleMatchConditions match, Json overrides, std::int64_t priority) {
    rules::RuleDefinition r;
    r.name = std::move(name);
    r.match = std::move(match);
    r.overrides = std::move(overrides);
    r.priority = priority;
    return r;
}

// The static local runs the lambda on the first call only. Each benchmark reaches it through
// ready() before its timing loop, so scanning, unzipping and parsing stay out of the measured
// time.
const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs out;
        std::string largest;
        for (const auto& item : fs::recursive_directory_iterator(PLYV_FIXTURES_DIR)) {
            if (item.path().extension() != ".3mf") continue;
            std::string text = settings_text(item.path());
            // A project with settings in this folder becomes the reference and never competes for
            // largest. An empty text falls through to the size test, where it cannot win because 0
            // > 0 is false.
            if (item.path().parent_path().filename() == "snapmaker_u1" && !text.empty()) {
                out.reference = json::parse(text);
            } else if (text.size() > largest.size()) {
                // Size is the length of the JSON text, not the number of keys, and on a tie the
                // earlier file stays. Only the winner is parsed, after the loop.
                largest = std::move(text);
                out.source_name = item.path().filename().string();
            }
        }
        // Leaves ok false, which ready() turns into a skipped benchmark.
        if (largest.empty() || out.reference.is_null()) return out;
        out.source = json::parse(largest);
        // The schema is exactly the set of top-level keys in the reference.
        for (auto it = out.reference.begin(); it != out.reference.end(); ++it) out.schema.insert(it.key());
        // A day-one rule set: two rules match a PLA project on a Standard profile, three do not.
        out.rules = {
            rule("TPU", {std::nullopt, std::nullopt, "TPU", std::nullopt},
                 {{"outer_wall_speed", "25"}, {"inner_wall_speed", "30"}, {"travel_speed", "200"}}, 20),
            rule("PETG", {std::nullopt, std::nullopt, "PETG", std::nullopt},
                 {{"fan_max_speed", Json::array({"50", "50", "50", "50"})}, {"outer_wall_speed", "100"}}, 10),
            rule("Silk", {"silk", std::nullopt, std::nullopt, std::nullopt}, {{"outer_wall_speed", "60"}}, 10),
            rule("Bambu PLA", {"pla", "Bambu Lab", "PLA", std::nullopt},
                 {{"outer_wall_speed", "180"}, {"machine_start_gcode", "G28"}}, 5),
            rule("Standard profiles", {std::nullopt, std::nullopt, std::nullopt, "Standard"},
                 {{"sparse_infill_density", "15%"}, {"wall_loops", 3}}, 0),
        };
        // Derived here once, so apply_rules_stage times the rules without the cost of building
        // their context.
        out.ctx = rules::FilamentContext::from_settings(out.source);
        out.ok = true;
        return out;
    }();
    return in;
}

// SkipWithError does not leave the benchmark function, so the caller has to return on false. The
// label names the chosen fixture and its key count, since timings are comparable only for the same
// source map.
bool ready(benchmark::State& state) {
    if (inputs().ok) {
        state.SetLabel(inputs().source_name + ", " + std::to_string(inputs().source.size()) + " keys");
        return true;
    }
    state.SkipWithError("fixtures with settings not found");
    return false;
}

void swap_gcode_stage(benchmark::State& state) {
    if (!ready(state)) return;
    const auto& in = inputs();
    // DoNotOptimize keeps the compiler from dropping the unused result. Destroying that result
    // falls within the timed iteration too.
    for (auto _ : state) benchmark::DoNotOptimize(swap_gcode(in.source, in.reference));
}
BENCHMARK(swap_gcode_stage)->Unit(benchmark::kMicrosecond);

void filter_to_schema_stage(benchmark::State& state) {
    if (!ready(state)) return;
    const auto& in = inputs();
    // Built before the loop so that its allocations are not timed.
    const KeySet keep = {"custom_gcode_per_layer", "internal_bridge_support_thickness"};
    for (auto _ : state) benchmark::DoNotOptimize(filter_to_schema(in.source, in.schema, keep));
}
BENCHMARK(filter_to_schema_stage)->Unit(benchmark::kMicrosecond);

void clamp_numeric_ceilings_stage(benchmark::State& state) {
    if (!ready(state)) return;
    const auto& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(clamp_numeric_ceilings(in.source, in.reference));
}
BENCHMARK(clamp_numeric_ceilings_stage)->Unit(benchmark::kMicrosecond);

void apply_rules_stage(benchmark::State& state) {
    if (!ready(state)) return;
    const auto& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(rules::apply_rules(in.source, in.rules, in.ctx));
}
BENCHMARK(apply_rules_stage)->Unit(benchmark::kMicrosecond);

// What every stage pays anyway: one copy of the settings map.
void copy_settings_map(benchmark::State& state) {
    if (!ready(state)) return;
    const auto& in = inputs();
    for (auto _ : state) {
        // The copy dies at the end of each iteration, so the figure covers freeing the map as well
        // as allocating it.
        SettingsMap copy = in.source;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(copy_settings_map)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
