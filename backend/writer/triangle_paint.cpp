// Decoding and re-encoding of triangle painting streams, node by node without recursion.
#include "backend/writer/triangle_paint.hpp"

#include <cstddef>

namespace plyv::writer {
namespace {

// Turns painting strings into leaf states and back. BitReader hands out bits starting from the
// last hex digit, walk follows the nodes and passes each leaf state to a callback, and BitWriter,
// when given, receives the same nodes with the states the callback returned. paint_states only
// collects states, while remap_paint also writes. valid() has to pass before the first take(),
// because bit() converts characters without checking them.
class BitReader {
public:
    explicit BitReader(std::string_view hex) : hex_(hex) {}
    bool valid() const {
        for (char c : hex_) {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    }
    std::size_t size() const { return hex_.size() * 4; }
    std::size_t position() const { return at_; }
    // `count` bits, least significant first; nothing past the end.
    std::optional<int> take(int count) {
        // A request that would run past the end takes nothing and leaves the position where it
        // was.
        if (at_ + static_cast<std::size_t>(count) > size()) return std::nullopt;
        int value = 0;
        for (int i = 0; i < count; ++i, ++at_) value |= bit(at_) << i;
        return value;
    }

private:
    int bit(std::size_t index) const {
        // In "1A", bits 0 to 3 come from 'A' and bits 4 to 7 from '1'.
        const char c = hex_[hex_.size() - 1 - index / 4];
        const int digit = c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' : c - 'A') + 10;
        return (digit >> (index % 4)) & 1;
    }
    std::string_view hex_;
    std::size_t at_ = 0;
};

struct BitWriter {
    std::vector<bool> bits;
    void put(int value, int count) {
        for (int i = 0; i < count; ++i) bits.push_back(((value >> i) & 1) != 0);
    }
    std::string hex(bool lowercase) const {
        // Rounds up to whole digits: 6 bits need 2, and the two bits left over stay zero.
        std::string out((bits.size() + 3) / 4, '0');
        for (std::size_t n = 0; n < out.size(); ++n) {
            int digit = 0;
            for (std::size_t i = 0; i < 4 && n * 4 + i < bits.size(); ++i) digit |= int(bits[n * 4 + i]) << i;
            out[out.size() - 1 - n] = static_cast<char>(digit < 10 ? '0' + digit : (lowercase ? 'a' : 'A') + digit - 10);
        }
        return out;
    }
};

// Walks every node; `leaf` sees each state and returns the one to write. False for a stream that ends early.
template <typename Leaf>
bool walk(BitReader& in, BitWriter* out, Leaf&& leaf) {
    // Counts the nodes still to be read. It can stand in for a stack because the nodes are simply
    // read in stream order, with no need to know their parent.
    std::size_t pending = 1;
    while (pending > 0) {
        --pending;
        auto split_sides = in.take(2);
        if (!split_sides) return false;
        if (out) out->put(*split_sides, 2);
        if (*split_sides > 0) {
            auto special_side = in.take(2);
            if (!special_side) return false;
            if (out) out->put(*special_side, 2);
            // A node split on n sides has n + 1 children, so a value of 3 adds 4 nodes.
            pending += static_cast<std::size_t>(*split_sides) + 1;
            continue;
        }
        auto state = in.take(2);
        if (!state) return false;
        if (*state == 3) {
            // The escape covers states 3 to 18: in "1C" the state bits are 3 and the next four
            // hold 1, which gives state 4.
            auto extended = in.take(4);
            if (!extended) return false;
            state = *extended + 3;
        }
        const int written = leaf(*state);
        if (written < 0 || written > MAX_PAINT_STATE) return false;
        if (out) {
            // The leaf's length follows the state written, not the one read: mapping 1 to 4 turns
            // "4" into "1C".
            if (written >= 3) {
                out->put(3, 2);
                out->put(written - 3, 4);
            } else {
                out->put(written, 2);
            }
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<int>> paint_states(std::string_view encoded) {
    BitReader in(encoded);
    if (encoded.empty() || !in.valid()) return std::nullopt;
    std::vector<int> states;
    if (!walk(in, nullptr, [&](int state) {
            states.push_back(state);
            return state;
        })) {
        return std::nullopt;
    }
    return states;
}

std::optional<std::string> remap_paint(std::string_view encoded, const std::function<int(int)>& map_state) {
    BitReader in(encoded);
    if (encoded.empty() || !in.valid()) return std::nullopt;
    BitWriter out;
    bool changed = false;
    if (!walk(in, &out, [&](int state) {
            const int mapped = map_state(state);
            changed = changed || mapped != state;
            return mapped;
        })) {
        return std::nullopt;
    }
    // hex() writes all letters in one case, so returning the input is what keeps a mixed-case
    // string identical.
    if (!changed) return std::string(encoded);
    // What follows the last node is padding to a whole digit; zeros are regrown by the new length, anything
    // else goes along unchanged.
    std::vector<bool> rest;
    bool rest_set = false;
    // Continues from the bit where walk stopped.
    while (auto bit = in.take(1)) {
        rest.push_back(*bit != 0);
        rest_set = rest_set || *bit != 0;
    }
    if (rest_set) out.bits.insert(out.bits.end(), rest.begin(), rest.end());
    // One lowercase letter makes the whole result lowercase; a string with digits alone gets
    // uppercase.
    const bool lowercase = encoded.find_first_of("abcdef") != std::string_view::npos;
    return out.hex(lowercase);
}

}  // namespace plyv::writer
