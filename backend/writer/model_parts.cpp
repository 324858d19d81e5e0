// The model parts of the output: each read once, rewritten where the target needs it, measured, and their build
// items moved onto the target's bed or plate grid.
#include "backend/writer/model_parts.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "backend/project/archive_contents.hpp"
#include "backend/project/archive_members.hpp"
#include "backend/project/cura_project.hpp"
#include "backend/support/text.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/writer/member_policy.hpp"
#include "backend/writer/model_rewrite.hpp"
#include "backend/writer/plate_layout.hpp"
#include "backend/writer/producer.hpp"
#include "backend/writer/triangle_paint.hpp"

namespace plyv::writer {
namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Whether remap_painting would leave a part with these distinct paint_color values as it is; a filament the
// target lacks is remembered as there.
bool painting_unchanged(const std::vector<std::string>& paint_color_texts, FilamentNumbers& numbers,
                        const std::string& where) {
    bool unchanged = true;
    for (const std::string& value : paint_color_texts) {
        auto moved = remap_paint(value, [&](int state) { return state == 0 ? 0 : numbers.moved(state, 0, where); });
        if (moved && *moved != value) unchanged = false;
    }
    return unchanged;
}

// Whether the source's model settings list at most one plate (a project without them has one).
bool on_one_plate(const std::optional<std::string>& model_settings) {
    if (!model_settings) return true;
    const std::size_t first = model_settings->find("<plate>");
    return first == std::string::npos || first == model_settings->rfind("<plate>");
}

// One pass over the source's model parts, then the layout planned on their trees and the moves applied.
class ModelPass {
public:
    ModelPass(const ModelInputs& in, FilamentNumbers& numbers)
        : in_(in),
          numbers_(numbers),
          measures_layout_(on_one_plate(in.model_settings)),
          needs_trees_(measures_layout_ || !in.bambu_mode || in.records_facts),
          // Bambu beds share their origin: a retarget keeps each item's place unless it would leave the bed.
          margin_(in.bambu_mode ? 0.0 : BED_MARGIN_MM) {}

    ModelPlan run() {
        read_parts();
        mark_non_printing();
        if (!roots_.empty()) plan_layout();
        const bool moves_items =
            (plan_.placement && plan_.placement->rule != PlacementRule::kept) ||
            (plan_.plates && std::any_of(plan_.plates->moves.begin(), plan_.plates->moves.end(), [](const auto& m) {
                 return m && (std::fabs((*m)[0]) > 1e-06 || std::fabs((*m)[1]) > 1e-06);
             }));
        if (in_.bambu_mode && !moves_items) {
            plan_.plates.reset();  // nothing moves: the retargeted model keeps its bytes
            plan_.placement.reset();
            if (stored_root_) plan_.rewritten.erase(*stored_root_);
        }
        move_items();
        if (in_.records_facts) plan_.facts = project::model_facts(parts_, std::move(malformed_), &non_printing_);
        return std::move(plan_);
    }

private:
    void parse(const std::string& name, std::string_view text) {
        if (!measures(name)) return;  // a repeated name reads as its first
        if (in_.source_parts != nullptr) in_.source_parts->erase(name);  // the source's reading is stale now
        if (auto part = project::read_model_part(text)) parts_.emplace(name, std::move(*part));
        else malformed_.insert(name);
    }
    bool measures(const std::string& name) const {
        return needs_trees_ && !parts_.count(name) && !malformed_.count(name);
    }
    // A part the output keeps as stored was measured when the source was: read once, not twice.
    bool take(const std::string& name) {
        if (in_.source_parts == nullptr || !measures(name)) return false;
        auto read = in_.source_parts->extract(name);
        if (read.empty()) return false;
        parts_.insert(std::move(read));
        return true;
    }
    void take_or_parse(const std::string& name, std::string_view text) {
        if (!take(name)) parse(name, text);
    }

    void read_parts() {
        const std::vector<std::string> names = in_.source.names();
        const bool from_cura = std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return text::starts_with(n, "Cura/");
        });
        for (const zip::EntryInfo& entry : in_.source.entries()) {
            const std::string& name = entry.name;
            if (entry.is_dir() || !project::is_model_part(name)) continue;
            if (left_out(member_role(name, in_.has_settings, in_.bambu_mode))) continue;
            if (name == project::MODEL_3D && !in_.bambu_mode) {
                // Always read again once rewritten: the source's reading goes before the rewrites' copies come.
                if (in_.source_parts != nullptr) in_.source_parts->erase(name);
                const bool measured = measures(name);
                RootModel root = convert_root_model(
                    in_.source, in_.source_name, entry, numbers_,
                    {from_cura, in_.generates_model_settings && !plan_.model_ids, measured, in_.prusa_objects, in_.producer_of});
                beds_by_position_ = beds_by_position_ || root.beds_by_position;
                if (root.model_ids) plan_.model_ids = std::move(root.model_ids);
                if (!in_.prusa_objects.empty()) plan_.split_objects = std::move(root.split_objects);
                if (measured) {
                    if (root.part) parts_.emplace(name, std::move(*root.part));
                    else malformed_.insert(name);
                }
                roots_.push_back(entry.index);
                plan_.rewritten.emplace(entry.index, std::move(root.model));
            } else if (text::ends_with(name, ".model") && !in_.bambu_mode) {
                // Read with the source (so well-formed UTF-8) and its painting kept: copied as stored, not read again.
                const auto read = in_.source_parts ? in_.source_parts->find(name) : project::ModelParts::iterator{};
                if (in_.source_parts && read != in_.source_parts->end() &&
                    painting_unchanged(read->second.paint_color_texts, numbers_, file_name(name))) {
                    take(name);
                    continue;
                }
                std::string model = read_text(in_.source, in_.source_name, entry);
                std::string painted = remap_painting(model, numbers_, file_name(name));
                if (painted == model) {
                    painted = std::string();  // copied as stored: only its measurements are wanted
                    take_or_parse(name, model);
                } else {
                    model = std::string();
                    parse(name, painted);
                    plan_.rewritten.emplace(entry.index, std::move(painted));
                }
            } else if (name == project::MODEL_3D) {
                // Retargeted as stored, unless the target would not read its producer as its own or its plates
                // lie elsewhere in the target's grid.
                std::string model = read_text(in_.source, in_.source_name, entry);
                std::string produced = with_producer(model, in_.producer_of(model));
                if (produced == model) stored_root_ = entry.index;
                if (produced == model) take_or_parse(name, produced);
                else parse(name, produced);
                roots_.push_back(entry.index);
                plan_.rewritten.emplace(entry.index, std::move(produced));
            } else if (needs_trees_ && !take(name)) {
                parse(name, in_.source.read(entry));
            }
        }
    }

    // Modifiers and other parts that print nothing do not count where an object lies.
    void mark_non_printing() {
        if (in_.model_settings) non_printing_ = project::non_printing_parts(*in_.model_settings);
        for (const SplitObject& split : plan_.split_objects) {
            for (const SplitPart& part : split.parts) {
                if (part.subtype != "normal_part") non_printing_[split.id].insert(part.id);
            }
        }
    }

    std::string& root_text() { return plan_.rewritten[roots_.front()]; }

    void plan_layout() {
        std::vector<std::vector<InstanceRef>> lists;
        if (in_.model_settings && !measures_layout_) lists = plate_lists(*in_.model_settings);
        if (lists.size() > 1 || beds_by_position_) {
            const auto items = project::build_items(parts_, project::MODEL_3D, &non_printing_);
            const auto plates =
                lists.size() > 1 ? slicer_plates(items, lists, in_.src_outline) : prusa_beds(items, in_.src_outline);
            // The moves go to the build items by their order: the text and the tree must agree on them.
            if (plates && items.size() == build_item_count(root_text())) {
                plan_.plates = plan_plates(items, plates->plate_of, plates->count, plates->origin, in_.src_outline,
                                           in_.ref_outline, margin_);
                if (plan_.model_ids) {
                    for (const auto& listed : instances_by_plate(items, *plates)) {
                        auto& ids = plan_.model_ids->plates.emplace_back();
                        for (const auto& instance : listed) ids.emplace_back(instance.object_id, instance.instance);
                    }
                }
                plan_.per_plate_settings = per_plate_settings(in_.merged, plates->count);
            }
        }
        if (!plan_.plates) {
            const auto layout =
                measures_layout_ ? layout_box(parts_, project::MODEL_3D, &non_printing_) : std::nullopt;
            plan_.placement =
                plan_placement(root_text(), layout, measures_layout_, in_.src_outline, in_.ref_outline, margin_);
        }
    }

    // The tree follows the text; where the two would not name the same items, the moved text is parsed.
    template <class MoveTree, class MoveText>
    void move_roots(const MoveTree& move_tree, const MoveText& move_text) {
        auto tree = parts_.find(project::MODEL_3D);
        const bool tree_follows = tree == parts_.end() || move_tree(tree->second, root_text());
        for (const std::uint64_t root : roots_) plan_.rewritten[root] = move_text(std::move(plan_.rewritten[root]));
        if (!tree_follows) {
            parts_.erase(tree);
            parse(project::MODEL_3D, root_text());
        }
    }

    void move_items() {
        if (plan_.plates) {
            const ItemMoves& moves = plan_.plates->moves;
            move_roots([&](project::ModelPart& part, std::string_view text) { return move_build_items(part, text, moves); },
                       [&](std::string text) { return move_build_items(std::move(text), moves); });
        } else if (plan_.placement && plan_.placement->rule != PlacementRule::kept) {
            const double dx = plan_.placement->dx, dy = plan_.placement->dy;
            move_roots([&](project::ModelPart& part, std::string_view text) { return move_build_items(part, text, dx, dy); },
                       [&](std::string text) { return move_build_items(std::move(text), dx, dy); });
        }
    }

    const ModelInputs& in_;
    FilamentNumbers& numbers_;
    const bool measures_layout_;
    const bool needs_trees_;
    const double margin_;
    bool beds_by_position_ = false;  // PrusaSlicer 2.9: beds are told apart by position only
    project::ModelParts parts_;
    std::set<std::string> malformed_;
    project::NonPrintingParts non_printing_;
    std::vector<std::uint64_t> roots_;
    std::optional<std::uint64_t> stored_root_;  // a retargeted root model whose text has not changed
    ModelPlan plan_;
};

}  // namespace

RootModel root_model_by_passes(std::string model, FilamentNumbers& numbers, const RootModelInputs& inputs,
                               const std::string& where) {
    RootModel out;
    // Read before the PrusaSlicer translation names another application.
    out.beds_by_position = saved_with_multiple_beds(model);
    model = root_objects_for_part_items(std::move(model));
    if (inputs.from_cura) model = without_build_items(std::move(model), project::cura_modifier_meshes(model));
    if (inputs.wants_ids) out.model_ids = detail::model_ids(model);
    const std::string producer = inputs.producer_of(model);
    if (text::contains(model, "xmlns:slic3rpe=")) model = translate_prusa_model(std::move(model));
    model = with_producer(std::move(model), producer);
    if (!inputs.prusa_objects.empty()) {
        VolumeSplit split = split_prusa_volumes(std::move(model), inputs.prusa_objects);
        model = std::move(split.model);
        out.split_objects = std::move(split.objects);
    }
    model = remap_painting(std::move(model), numbers, where);
    if (inputs.measures) {
        out.measured = true;
        out.part = project::read_model_part(model);
    }
    out.model = std::move(model);
    return out;
}

RootModel convert_root_model(const zip::Reader& source, const std::string& source_name, const zip::EntryInfo& entry,
                             FilamentNumbers& numbers, const RootModelInputs& inputs) {
    std::string model = read_text(source, source_name, entry);
    const std::string where = file_name(entry.name);
    if (auto rewritten = rewrite_root_model(model, numbers, inputs, where)) return std::move(*rewritten);
    if (model.empty()) model = read_text(source, source_name, entry);  // the pass had written over it
    return root_model_by_passes(std::move(model), numbers, inputs, where);
}

ModelPlan plan_model_parts(const ModelInputs& inputs, FilamentNumbers& numbers) {
    return ModelPass(inputs, numbers).run();
}

}  // namespace plyv::writer
