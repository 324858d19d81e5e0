// A printer's toolheads read from its settings.
#include "backend/project/toolheads.hpp"

namespace plyv::project {

int extruder_count(const json::Value& printer) {
    const std::size_t nozzles = json::list_size(printer, "nozzle_diameter");
    return nozzles > 0 ? static_cast<int>(nozzles) : U1_TOOLHEADS;
}

}  // namespace plyv::project
