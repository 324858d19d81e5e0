// Self-update client: the release manifest, version comparison, verified installer download, relay start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/support/json.hpp"
#include "backend/support/refusal.hpp"

namespace plyv::update {

// A failed update step; its text is the message the user sees (the desktop program's own machine).
struct UpdateError : Refusal {
    explicit UpdateError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::server_data, "update-step-failed", std::move(why))) {}
};
// The installer to launch is not there; what() is its path.
struct FileNotFoundError : UpdateError {
    using UpdateError::UpdateError;
};

inline constexpr std::string_view APP_ID = "PlyvaneU1";

// Settings, read from the environment at first use (reload_settings() reads them again):
// PLYV_APP_VERSION, trimmed, default the program's own version.
std::string APP_VERSION();
// PLYV_UPDATE_URL, trimmed, default the maker's manifest address.
std::string DEFAULT_MANIFEST_URL();
// PLYV_UPDATE_TRUSTED_DOMAIN, trimmed and lower-cased, default "plyvane.app". Installers are fetched only
// from https addresses on this domain, its subdomains or localhost.
std::string trusted_download_domain();
// PLYV_UPDATE_PUBLIC_KEY: the Ed25519 key (64 hexadecimal digits) manifests must be signed with; the release
// key built in when unset (tests sign with a key of their own).
// Re-reads the settings above (and PLYV_UPDATE_CA_BUNDLE, a test-only certificate file) and empties the
// update-check cache.
void reload_settings();

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string suffix;
    bool operator==(const SemVer&) const = default;
};

// "1.2.3", "v1.2.3-rc.1", "1.2.3+build" (surrounding blanks allowed); anything else is 0.0.0 with the whole
// text as suffix ("" for none).
SemVer parse_semver(std::optional<std::string_view> version);
bool is_newer(std::string_view remote, std::string_view local);

class UpdateInfo {
public:
    struct Fields {
        bool available = false;
        std::string current_version;
        std::string latest_version;
        std::string notes_fr;
        std::string notes_en;
        std::string download_url;
        std::string sha256;
        std::int64_t size_bytes = 0;
        bool mandatory = false;
        std::string released_at;
        std::string channel = "stable";
        std::string error;
    };

    explicit UpdateInfo(Fields fields) : f_(std::move(fields)) {}

    bool available() const { return f_.available; }
    const std::string& latest_version() const { return f_.latest_version; }
    const std::string& download_url() const { return f_.download_url; }
    const std::string& sha256() const { return f_.sha256; }
    std::int64_t size_bytes() const { return f_.size_bytes; }
    const std::string& channel() const { return f_.channel; }
    const std::string& error() const { return f_.error; }
    const Fields& fields() const { return f_; }

    // The twelve fields in order, then "manifest_url" and "app_id": the update check's JSON answer.
    json::Value to_json() const;

private:
    Fields f_;
};

// What the release key signs for a manifest: "PlyvaneU1 update manifest\n", then its "version",
// "download_url", "sha256" and "size_bytes" as they are written there (a number's digits, "" when absent),
// each followed by "\n". The manifest carries the detached Ed25519 signature in "signature" (hexadecimal);
// an update whose manifest is unsigned or signed otherwise is never offered.
std::string signed_manifest_text(std::string_view version, std::string_view download_url, std::string_view sha256,
                                 std::string_view size_bytes);

// The maker's release tooling. A new Ed25519 key pair in hexadecimal: the public half is what the program is
// built with (or told by PLYV_UPDATE_PUBLIC_KEY), the secret half stays with whoever publishes releases.
struct ReleaseKeyPair {
    std::string public_hex;
    std::string secret_hex;
};
ReleaseKeyPair make_release_key_pair();

// `manifest` with "signature" set over its signed fields by the secret key (hexadecimal, as made above);
// a manifest that is not an object, a field holding a line end or a malformed key throws UpdateError.
json::Value sign_manifest(json::Value manifest, std::string_view secret_hex);

// GET with the update client's headers, timeout_s bounding the whole fetch; an error status, a network
// failure, a body that is not UTF-8 or not JSON throws.
json::Value fetch_json(const std::string& url, double timeout_s = 12);

// The manifest's verdict, from the cache unless `force` (300 s for an answer, 30 s for a failure). One fetch
// at a time, bounded to 8 s: callers arriving meanwhile get its answer. A manifest that cannot be fetched
// gives `available` false with `error` set; one whose top level is not an object or whose "size_bytes" is
// not a whole number throws UpdateError.
UpdateInfo check_for_update(bool force = false);
// A client's check: as above, with `force` honoured at most once per 30 s (the rest get the cached answer).
UpdateInfo check_for_update_on_request(bool force);

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB chunks.
std::string sha256_file(const std::filesystem::path& path);

using ProgressCallback = std::function<void(std::int64_t written, std::int64_t total)>;

// Downloads the installer into dest_dir (default: the per-user "PlyvaneU1/updates" folder) and checks its
// digest; a mismatch deletes the file, a body past the manifest's size (or 1 GiB) is cut off and deleted.
// The verified file is left executable (0755). Returns the file's path.
std::filesystem::path download_update(const UpdateInfo& info,
                                      const std::optional<std::filesystem::path>& dest_dir = std::nullopt,
                                      const ProgressCallback& progress_cb = {});

// The installer's file name: the last segment of the address (trailing "/" ignored, a query kept), every
// character other than A-Z, a-z, 0-9, ".", "_", "-" made "_"; "PlyvaneU1-update.exe" when there is none.
std::string download_file_name(std::string_view url);

// The default download folder.
std::filesystem::path default_download_dir();

// The update relay program, first found of: PLYV_RELAYBOX, beside PLYV_EXE_PATH, beside the running
// executable, in the resource root (PLYV_APP_ROOT), and the relay built in the development build tree.
std::optional<std::filesystem::path> find_relaybox();

// Starts the relay detached (or the installer itself when there is no application path or no relay).
// {"mode": "helper", "helper": relay path, "pid": this process's id} or {"mode": "direct", "helper": null}.
json::Value launch_installer(const std::filesystem::path& installer);

// Download, verify, launch: {"status": "launched", "installer", "version", "quit_required": true, ...launch}.
json::Value apply_update_async(const UpdateInfo& info);

}  // namespace plyv::update
