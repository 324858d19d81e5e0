// The triangle painting of the Orca-family model part (paint_color, and PrusaSlicer's mmu_segmentation): per
// triangle a hex string, read from its end, of a bit stream of subdivision nodes whose leaves carry a state,
// 0 for unpainted and otherwise the 1-based filament number.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::writer {

// The highest state a leaf can carry: two bits, or the escape 3 plus four bits.
inline constexpr int MAX_PAINT_STATE = 3 + 15;

// One triangle's leaf states, in stream order.
std::optional<std::vector<int>> paint_states(std::string_view encoded);

// The same triangle with every leaf state passed through `map_state`; the subdivision, digit case and any bits
// after the last node are kept, so an identity map returns the text unchanged. Nothing when the text is not a
// readable stream or a mapped state exceeds MAX_PAINT_STATE.
std::optional<std::string> remap_paint(std::string_view encoded, const std::function<int(int)>& map_state);

}  // namespace plyv::writer
