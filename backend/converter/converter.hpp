// One conversion from start to end: source and reference settings through every stage into the output archive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/check/checker.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/report/report.hpp"
#include "backend/rules/rule_definition.hpp"
#include "backend/stages/conversion_settings.hpp"

namespace plyv::converter {

struct ConvertArgs {
    std::string source_path;     // the uploaded source project
    std::string reference_path;  // the reference profile archive
    std::string output_path;     // the archive to create
    stages::ConversionSettings settings;
    std::vector<rules::RuleDefinition> rules;  // already loaded by the caller
    // The Bambu cross-printer mode: retarget a Bambu project to another Bambu printer, keeping its Bambu members.
    bool preserve_bambu_metadata = false;
    // The source already opened by the caller (for its facts), read from instead of opening it again.
    std::shared_ptr<const project::SourceProject> source_project = nullptr;
};

struct ConversionResult {
    std::string output_path;
    report::ConversionReport diff;
    // The project checks on the written archive, every finding, as `plyvane check` would report them on it; the
    // report carries them as warnings, save those that go without saying there.
    check::Report output_check;
};

// Runs every stage in order and writes the output archive. Reader, archive, encoding, colour-plan and write
// failures propagate unchanged; after a failure inside the writer the output file may exist, incomplete.
ConversionResult convert(const ConvertArgs& args);

}  // namespace plyv::converter
