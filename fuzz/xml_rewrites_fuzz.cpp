// The XML rewrites of the writer: whatever is well-formed going in stays well-formed coming out, and the
// serialiser reads back what it wrote.
#include <cstdint>
#include <string>

#include "backend/project/toolheads.hpp"
#include "backend/support/xml.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "fuzz_support.hpp"

using namespace plyv;
using writer::FilamentNumbers;
using project::SlotRemap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The size picks the slot remap, so dropped and moved filaments are both reached; the bytes stay a document.
    const int shape = static_cast<int>(size % 16);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!xml::is_well_formed(text)) return 0;

    if (!xml::is_well_formed(writer::translate_prusa_model(text))) fuzz::fail("translate_prusa_model");

    SlotRemap remap;
    for (int slot = 0; slot < 6; ++slot) remap[slot] = ((shape >> (slot % 4)) & 1) ? (slot + shape) % 4 : -1;
    if (!xml::is_well_formed(writer::rewrite_model_settings(text, remap, 4))) {
        fuzz::fail("rewrite_model_settings");
    }
    FilamentNumbers numbers(remap, 4);
    if (!xml::is_well_formed(writer::remap_painting(text, numbers, "3D/3dmodel.model"))) {
        fuzz::fail("remap_painting");
    }
    if (auto doc = xml::Document::parse(text)) {
        const std::string once = doc->serialise();
        auto again = xml::Document::parse(once);
        if (!again || again->serialise() != once) fuzz::fail("serialise does not read back");
    }
    return 0;
}
