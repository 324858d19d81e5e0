// The conversion summary: the report as ordered display sections with one-line summaries in French or English.
#pragma once

#include "backend/report/report.hpp"
#include "backend/support/language.hpp"

namespace plyv::report {

// Sections {"id", "title", "summary", "details", "group"}, one per report field with something in it, by group:
// "check" (the warnings, "Check before printing"), then "changed" (what the conversion set on purpose), then
// "carried" (the project's own settings kept), then "profile" (what was left at the target profile's value).
// Rows that changed nothing (same value before and after) are left out; a G-code block row says "added",
// "replaced" or "removed" instead of its sizes.
// Ids are stable ("check", "clamped", "rules", "slots", "unused-filaments", "overrides", "placement", "pauses",
// "carried", "height-gcode", "not-carried", "identity", "gcode", "keys-dropped", "slice-files");
// titles are English; summaries are in the thread's current_language(). The report is not changed.
Json summarise(const ConversionReport& report);

}  // namespace plyv::report
