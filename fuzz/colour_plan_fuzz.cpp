// The colour plan (per-layer colour changes, where swap pauses go) and the triangle paint states.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/stages/swap_pauses.hpp"
#include "backend/support/xml.hpp"
#include "backend/writer/triangle_paint.hpp"
#include "fuzz_support.hpp"

using namespace plyv;
using writer::MAX_PAINT_STATE;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The size picks the remaps; the bytes stay a document or a paint stream.
    const int shape = static_cast<int>(size % 16);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Paint states: an identity remap gives the text back, and no state is out of range.
    if (auto states = writer::paint_states(text)) {
        for (int state : *states) {
            if (state < 0 || state > MAX_PAINT_STATE) fuzz::fail("paint state out of range");
        }
        const auto same = writer::remap_paint(text, [](int s) { return s; });
        if (!same || *same != text) fuzz::fail("identity paint remap changed the text");
        const auto moved = writer::remap_paint(text, [shape](int s) { return s == 0 ? 0 : 1 + (s + shape) % 4; });
        if (!moved) fuzz::fail("a readable stream could not be remapped within range");
        const auto again = writer::paint_states(*moved);
        if (!again || again->size() != states->size()) fuzz::fail("remapped stream lost leaves");
    }

    // Swap pauses: slots 1-6 folded onto fewer toolheads.
    std::map<int, int> remap;
    for (int slot = 0; slot < 6; ++slot) remap[slot] = (slot + shape) % (1 + shape % 4);
    const std::vector<std::string> colours{"#FF0000", "#00FF00", "#0000FF", "#FFFFFF", "#000000", "#FFFF00"};
    try {
        auto [document, instructions] = stages::insert_swap_pauses(text, remap, colours, "M600");
        if (!instructions.empty() && xml::is_well_formed(text) && !xml::is_well_formed(document)) {
            fuzz::fail("pauses made the colour plan malformed");
        }
        for (const auto& instruction : instructions) {
            if (!std::isfinite(instruction.z)) fuzz::fail("a pause at a non-finite height");
        }
    } catch (const stages::SwapPlanError&) {
    }
    return 0;
}
