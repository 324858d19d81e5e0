// Reference profile catalogue. Folders are listed on every call, so added and removed profiles show at once;
// a profile's parsed settings are kept while its file stays the same.
#include "backend/profiles/profile_catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "backend/project/profile_loader.hpp"
#include "backend/support/json.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"

namespace plyv::profiles {
namespace {

namespace fs = std::filesystem;

// Direct *.3mf files of the folder, not those in subfolders; the extension is matched in lower
// case only. A folder that does not exist gives an empty list, so a user folder need not be there.
std::vector<fs::path> profile_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec) && entry.path().extension() == ".3mf") out.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting by path makes the outcome repeatable when two files
    // of one folder share an id, because catalogue_files lets the later one win.
    std::sort(out.begin(), out.end());
    return out;
}

// The ids as the refusal lists them: each in single quotes, as written.
std::string listed_ids(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += "'" + ids[i] + "'";
    }
    return out + "]";
}

// What tells one version of a profile file from the next.
struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type modified;
    bool operator==(const FileStamp&) const = default;
};

// One parsed file. The settings are shared, so a caller holding the pointer keeps them after the
// entry is replaced or evicted; last_use is a running count, not a time, and the lowest is evicted
// first.
struct CachedProfile {
    FileStamp stamp;
    std::shared_ptr<const SettingsMap> settings;
    std::uint64_t last_use = 0;
};

// Parsed profiles kept at most: a folder of many user profiles must not hold them all in memory.
constexpr std::size_t MAX_CACHED_PROFILES = 32;

// Four decimals let layer heights be compared with ==: a 0.2 that passed through single precision,
// 0.200000003, becomes round(2000.00003) / 10000 = 0.2.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

std::optional<double> layer_height_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return text::parse_real(*text);
}

// The height may be a number or text; both are rounded so they can be compared with a rounded
// profile height. Nothing is returned for other forms, which sends the suggestion to its default
// choice.
std::optional<double> source_layer_height(const SettingsMap& source) {
    if (!source.is_object() || !source.contains("layer_height")) return std::nullopt;
    const Json& v = source["layer_height"];
    if (v.is_number() && !v.is_boolean()) return round4(v.get<double>());
    if (v.is_string()) {
        if (auto d = text::parse_real(v.get<std::string>())) return round4(*d);
    }
    return std::nullopt;
}

}  // namespace

// Runs of whitespace become one "-" and case is dropped: "0.20 Standard - U1" gives
// "0.20-standard---u1". Names differing only in case or spacing therefore share an id and shadow
// each other.
std::string profile_id_of(const std::string& stem) {
    return text::lower(text::join(text::split_ws(text::trim(stem)), "-"));
}

std::string display_name_of(const std::string& stem) {
    // Cuts only the last " - words" tail: "0.20 Standard - U1" gives "0.20 Standard", and "A - B -
    // C" gives "A - B". A hyphen without spaces around it stays, and so does a tail holding a dot,
    // such as " - 0.4 nozzle".
    static const re::Regex suffix(R"(\s+-\s+\w[\w\s]*$)");
    return text::trim(suffix.replace_literal(stem, "", 1));
}

// The lock covers the lookup and the store but not the parsing, so a slow file does not hold up
// other callers. Two callers may then parse the same file at once; the later store replaces the
// entry and each keeps its own result.
std::shared_ptr<const SettingsMap> profile_settings(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, CachedProfile> cache;
    static std::uint64_t uses = 0;
    std::error_code size_error, time_error;
    // The stamp is taken before the file is read. If the file changes in between, the entry
    // carries the old stamp and the next call reads it again; a stamp taken afterwards could tie
    // old settings to the new file.
    const FileStamp stamp{fs::file_size(path, size_error), fs::last_write_time(path, time_error)};
    if (size_error || time_error) {
        return std::make_shared<const SettingsMap>(project::read_project_settings(path));  // its refusal, as usual
    }
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(path); it != cache.end() && it->second.stamp == stamp) {
            it->second.last_use = ++uses;
            return it->second.settings;
        }
    }
    auto settings = std::make_shared<const SettingsMap>(project::read_project_settings(path));
    std::lock_guard lock(mutex);
    cache[path] = CachedProfile{stamp, settings, ++uses};
    // Each store adds at most one entry, so one removal restores the limit. The entry just stored
    // has the highest last_use and cannot be the one removed.
    if (cache.size() > MAX_CACHED_PROFILES) {
        auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
            return a.second.last_use < b.second.last_use;
        });
        cache.erase(oldest);
    }
    return settings;
}

std::string printer_suffix(const ProfileDescriptor& profile) {
    const SettingsMap& settings = *profile_settings(profile.path);
    if (const Json* model = json::find(settings, "printer_model"); model && !model->is_null()) {
        auto words = text::split_ws(model->is_string() ? model->get<std::string>() : json::text_form(*model));
        // A model name without words falls through to the profile id, as an absent or null one
        // does.
        if (!words.empty()) return words.back();
    }
    return profile.id;
}

namespace detail {

std::optional<std::string> setting_text(const SettingsMap& settings, const std::string& key) {
    if (!settings.is_object() || !settings.contains(key) || settings[key].is_null()) return std::nullopt;
    const Json& v = settings[key];
    // An empty list gives empty text, which is not the same as an absent setting.
    if (v.is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : v) parts.push_back(json::text_form(item));
        return text::join(parts, ",");
    }
    return json::text_form(v);
}

// A file refused by the loader is still listed, with its names taken from the file name and no
// layer height or printer variant, so one bad file does not fail the listing. Other exceptions
// pass through.
ProfileDescriptor descriptor(const std::string& path, const std::string& source) {
    // Holds the settings for the whole function, since another call may evict the cache entry
    // while they are being read.
    std::shared_ptr<const SettingsMap> read;
    try {
        read = profile_settings(path);
    } catch (const project::ProfileLoadError&) {
    } catch (const project::ProfileNotFoundError&) {
    }
    static const SettingsMap unreadable = SettingsMap::object();
    const SettingsMap& settings = read ? *read : unreadable;
    std::string stem = fs::path(path).stem().string();
    return ProfileDescriptor{profile_id_of(stem), display_name_of(stem), path, source,
                             setting_text(settings, "layer_height"), setting_text(settings, "printer_variant")};
}

}  // namespace detail

namespace {

// A profile file as the catalogue orders it, before its settings are read.
struct ProfileFile {
    std::string path;
    std::string source;
    std::string id;
    std::string display_name;
};

// Every *.3mf of the bundled folder, then of the user folder (same id replaces in place), sorted by display name.
std::vector<ProfileFile> catalogue_files(const std::string& bundled_dir, const std::optional<std::string>& user_dir) {
    std::vector<ProfileFile> records;
    // A repeated id overwrites the whole record, source and display name included. Bundled "0.20
    // Standard.3mf" and user "0.20 standard.3mf" share the id "0.20-standard", so one record
    // marked "user" remains. This relies on the user folder being stored last.
    auto store = [&](const fs::path& path, const char* source) {
        const std::string stem = path.stem().string();
        ProfileFile file{path.string(), source, profile_id_of(stem), display_name_of(stem)};
        for (auto& r : records) {
            if (r.id == file.id) { r = std::move(file); return; }
        }
        records.push_back(std::move(file));
    };
    for (const auto& p : profile_files(bundled_dir)) store(p, "bundled");
    if (user_dir) {
        for (const auto& p : profile_files(*user_dir)) store(p, "user");
    }
    // Different ids can share a display name once the tail is cut. A stable sort keeps those in
    // storing order, which decides who comes first when resolve_profile looks by name.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
    return records;
}

}  // namespace

std::vector<ProfileDescriptor> list_profiles(const std::string& bundled_dir, const std::optional<std::string>& user_dir) {
    std::vector<ProfileDescriptor> out;
    for (const auto& file : catalogue_files(bundled_dir, user_dir)) out.push_back(detail::descriptor(file.path, file.source));
    return out;
}

// Only the profile chosen is read: the others are known by their file names.
ProfileDescriptor resolve_profile(const std::string& profile_id, const std::string& bundled_dir,
                                  const std::optional<std::string>& user_dir) {
    const auto files = catalogue_files(bundled_dir, user_dir);
    // Ids are tried across all files before any display name, so a name match earlier in the list
    // cannot hide an exact id.
    for (const auto& f : files) if (f.id == profile_id) return detail::descriptor(f.path, f.source);
    std::string wanted = text::lower(text::trim(profile_id));
    for (const auto& f : files) {
        if (text::lower(text::trim(f.display_name)) == wanted) return detail::descriptor(f.path, f.source);
    }
    std::vector<std::string> ids;
    for (const auto& f : files) ids.push_back(f.id);
    throw project::ProfileNotFoundError("profile-not-found", Json{{"id", profile_id}, {"have", listed_ids(ids)}});
}

// Tries a matching layer height with the quality word, then the height alone, then the nearest
// height. Without a source height it takes a "standard" profile whose height starts with "0.2",
// else the first. Ties go to list order, so the caller's sorting affects the result; only an empty
// list gives nothing.
std::optional<Suggestion> suggest_profile_with_reason(const std::vector<ProfileDescriptor>& profiles,
                                                      const SettingsMap& source) {
    if (profiles.empty()) return std::nullopt;
    auto lh = source_layer_height(source);
    std::string print_name;
    if (source.is_object() && source.contains("print_settings_id") && !source["print_settings_id"].is_null()) {
        print_name = text::lower(json::text_form(source["print_settings_id"]));
    }
    std::optional<std::string> quality;
    // The first keyword found wins, so a longer one must precede the one it contains: "0.28 extra
    // draft" would otherwise be taken as "draft".
    for (const auto& k : QUALITY_KEYWORDS) {
        if (text::contains(print_name, k)) { quality = k; break; }
    }
    if (lh) {
        std::vector<const ProfileDescriptor*> matches;
        for (const auto& p : profiles) {
            auto v = layer_height_number(p.layer_height);
            if (v && round4(*v) == *lh) matches.push_back(&p);
        }
        if (!matches.empty()) {
            if (quality) {
                for (const auto* m : matches) {
                    if (text::contains(text::lower(m->display_name), *quality)) {
                        return Suggestion{*m, SuggestionReason::LayerHeightAndQuality};
                    }
                }
            }
            return Suggestion{*matches.front(), SuggestionReason::LayerHeight};
        }
        // For a source of 0.15, profiles of 0.12 and 0.20 lie 0.03 and 0.05 away, so 0.12 is
        // chosen. Text that is not a number counts as 999 away, which leaves it as a last resort.
        const ProfileDescriptor* best = nullptr;
        double best_distance = 0;
        for (const auto& p : profiles) {
            double distance;
            if (!p.layer_height) distance = std::abs(0.0 - *lh);
            else if (auto v = text::parse_real(*p.layer_height)) distance = std::abs(*v - *lh);
            else distance = 999.0;
            // The strict comparison keeps the earlier profile on a tie. The first pass always sets
            // best, and the list is not empty here, so it can be dereferenced below.
            if (!best || distance < best_distance) { best = &p; best_distance = distance; }
        }
        return Suggestion{*best, SuggestionReason::NearestLayerHeight};
    }
    for (const auto& p : profiles) {
        if (p.layer_height && text::starts_with(*p.layer_height, "0.2") &&
            text::contains(text::lower(p.display_name), "standard")) {
            return Suggestion{p, SuggestionReason::Default};
        }
    }
    return Suggestion{profiles.front(), SuggestionReason::Default};
}

std::optional<ProfileDescriptor> suggest_profile(const std::vector<ProfileDescriptor>& profiles,
                                                 const SettingsMap& source) {
    auto s = suggest_profile_with_reason(profiles, source);
    if (!s) return std::nullopt;
    return s->profile;
}

}  // namespace plyv::profiles
