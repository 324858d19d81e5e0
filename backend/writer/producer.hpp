// The application a converted project names as its producer: the target slicer reads a project as one of its own
// family's (settings, plates, objects with several instances) only when the root model names such a producer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/support/settings_map.hpp"
#include "backend/support/zip.hpp"

namespace plyv::writer {

// What Snapmaker Orca 2.2.4 writes, the slicer the U1 reference profiles come from; the last resort when the
// reference names neither a producer nor a version.
inline constexpr std::string_view TARGET_PRODUCER_FALLBACK = "BambuStudio-2.2.4";

// The text of the root model's first Application metadata; nothing when it has none.
std::optional<std::string> model_application(std::string_view model_xml);

// The reference profile's producer, from its root model; nothing when it names none or cannot be read.
std::optional<std::string> reference_application(const zip::Reader& reference);

// Whether the target slicer reads a project naming `application` as one of its own family: Bambu Studio only
// knows its own name, Snapmaker Orca also its own.
bool of_target_family(std::string_view application, bool bambu_target);

// The producer the output names: the source's own when the target already reads it as one of its family (its
// version says how the source wrote its data), else the reference's when it is of the family, else the target's
// slicer at the version the reference's settings carry (`version`, as Snapmaker Orca writes both).
std::string output_producer(const std::optional<std::string>& source_application,
                            const std::optional<std::string>& reference_application, const SettingsMap& reference,
                            bool bambu_target);

// The model part naming `application` as its producer: the first Application metadata takes it, or one is added
// first in the model; the Bambu Studio 3MF version and its namespace are declared when missing. Only the model's
// head, up to its resources, is read: markup broken there comes back unchanged.
std::string with_producer(std::string model_xml, std::string_view application);

// with_producer for a root model's head, its text before the first "<resources": the same edits, all of them in the
// head; nothing when the head alone does not hold the root's start and the producer's metadata.
std::optional<std::string> with_producer_in_head(std::string head, std::string_view application);

}  // namespace plyv::writer
