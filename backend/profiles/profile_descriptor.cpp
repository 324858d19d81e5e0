// The JSON form of a reference profile's listing.
#include "backend/profiles/profile_descriptor.hpp"

namespace plyv::profiles {
namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const ProfileDescriptor& p) {
    return Json{{"id", p.id},
                {"display_name", p.display_name},
                {"path", p.path},
                {"source", p.source},
                {"layer_height", optional_text(p.layer_height)},
                {"printer_variant", optional_text(p.printer_variant)}};
}

}  // namespace plyv::profiles
