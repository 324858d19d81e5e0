// The conversion summary: the report as ordered display sections with one-line summaries in French or English.
#pragma once

#include "backend/report/models.hpp"

namespace plyv {

// Sections {"title", "summary", "details"}, in report order, one per non-empty report field; the warnings
// ("Check before printing") come first.
// Titles are English; summaries follow the language rule of detail::locale_fr. The report is not changed.
Json summarise(const DiffReport& report);

namespace detail {
// French unless PLYV_LOCALE is "en" outside the desktop and local-app modes; read at every call.
bool locale_fr();
}  // namespace detail

}  // namespace plyv
