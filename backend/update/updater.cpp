// Self-update client. Nothing downloaded is started unless it came from the trusted domain and its digest matched.
#include "backend/update/updater.hpp"

#include "backend/support/environment.hpp"
#include "backend/support/resources.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include <optional>

#include <sodium.h>

#include "backend/support/curl_http.hpp"
#include "backend/support/log.hpp"
#include "backend/support/sha256.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/version.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace plyv::update {
namespace {

constexpr const char* LOGGER = "plyv.updater";
// Oldest a successful answer may be and still serve an unforced check; a failed one expires after
// FAILURE_TTL_S instead.
constexpr auto CACHE_TTL_S = std::chrono::seconds(300);
// A failed check is repeated no sooner than this: a host that does not answer is not asked again per click.
constexpr auto FAILURE_TTL_S = std::chrono::seconds(30);
// A client's forced check reaches the host at most this often; others get the last answer.
constexpr auto FORCE_INTERVAL_S = std::chrono::seconds(30);
// Used both as the limit on each silence and as the limit on the whole manifest fetch, so a check
// ends within about eight seconds even when the host trickles data.
constexpr double MANIFEST_TIMEOUT_S = 8;
constexpr std::size_t DOWNLOAD_CHUNK = 262144;
constexpr std::size_t HASH_CHUNK = 1048576;
constexpr double DOWNLOAD_TIMEOUT_S = 120;
constexpr const char* NO_UPDATE = "aucune mise à jour disponible";
constexpr const char* NO_DIGEST = "manifest has no sha256 digest; update refused";
constexpr const char* UNTRUSTED = "download address not trusted; update refused";
constexpr const char* UNSIGNED = "update manifest signature missing or invalid; update refused";
constexpr const char* TOO_LARGE = "installer larger than announced; update refused";
// No installer of this program comes near it; a host that streams without end is cut off here.
constexpr std::int64_t MAX_INSTALLER_BYTES = std::int64_t{1} << 30;
// The release key's public half: manifests are signed with its private half, which never leaves the maker.
constexpr const char* RELEASE_PUBLIC_KEY = "d5f779da06ae0eaf3b805e9cc13ab23b203f95508834d5ff7fe09e6fa4cd4f05";
#ifdef _WIN32
constexpr const char* RELAY_NAME = "relaybox.exe";
#else
constexpr const char* RELAY_NAME = "relaybox";
#endif

// An unset variable and one set to nothing both read as "", so the callers below test only for
// emptiness.
std::string env(const char* name) {
    return environment::value(name).value_or("");
}

struct Settings {
    std::string app_version;
    std::string manifest_url;
    std::string trusted_domain;
    std::string ca_bundle;
    std::string public_key;  // hexadecimal Ed25519 key
};

// Each value comes from its environment variable, trimmed, with a built-in default when that is
// empty. Only ca_bundle has no default and may stay empty. Domain and key are lowercased here,
// since they are later compared or decoded in that form.
Settings read_settings() {
    Settings s;
    s.app_version = text::trim(env("PLYV_APP_VERSION"));
    if (s.app_version.empty()) s.app_version = PROGRAM_VERSION;
    s.manifest_url = text::trim(env("PLYV_UPDATE_URL"));
    if (s.manifest_url.empty()) s.manifest_url = "https://updates.plyvane.app/apps/PlyvaneU1/latest.php";
    s.trusted_domain = text::lower(text::trim(env("PLYV_UPDATE_TRUSTED_DOMAIN")));
    if (s.trusted_domain.empty()) s.trusted_domain = "plyvane.app";
    s.ca_bundle = text::trim(env("PLYV_UPDATE_CA_BUNDLE"));
    s.public_key = text::lower(text::trim(env("PLYV_UPDATE_PUBLIC_KEY")));
    if (s.public_key.empty()) s.public_key = RELEASE_PUBLIC_KEY;
    return s;
}

std::mutex settings_mutex;
// Filled on first use by settings() and replaced by reload_settings(), under settings_mutex in
// both places.
std::optional<Settings> current_settings;

// Returns a copy, so one operation works with a single consistent set of values even if
// reload_settings() runs in the middle of it.
Settings settings() {
    std::lock_guard lock(settings_mutex);
    if (!current_settings) current_settings = read_settings();
    return *current_settings;
}

// The update-check cache; the fetch itself runs outside the lock, one at a time: callers that arrive while
// one is under way wait for its answer instead of asking the host again.
struct CacheEntry {
    UpdateInfo::Fields fields;
    // When the answer was stored, not when the fetch began; check_for_update() compares it with a
    // caller's arrival time.
    std::chrono::steady_clock::time_point taken;
    bool failed = false;
};
// Guards fetching, cache and last_forced. It is not held during network work, and fetch_done is
// signalled whenever fetching goes back to false.
std::mutex state_lock;
std::condition_variable fetch_done;
bool fetching = false;
std::optional<CacheEntry> cache;
// Time of the last forced check let through by check_for_update_on_request(); direct calls to
// check_for_update(true) do not touch it.
std::optional<std::chrono::steady_clock::time_point> last_forced;

// Two installs at once would write the same file; the second waits for the first.
std::mutex install_lock;

std::string user_agent(const Settings& s) { return std::string(APP_ID) + "/" + s.app_version; }

// Shared by the manifest fetch and the installer download, so both follow the same redirect rule:
// the configured domain or localhost.
http::RequestOptions request_options(const Settings& s, double timeout_s) {
    http::RequestOptions o;
    o.timeout_s = timeout_s;
    o.redirects.allowed_domains = {s.trusted_domain, "localhost"};
    o.ca_bundle = s.ca_bundle;
    return o;
}

bool trusted_address(const std::string& url, const Settings& s) {
    if (!text::starts_with(text::lower(url), "https://")) return false;
    auto parts = http::parse_url(url);
    if (!parts || parts->scheme != "https") return false;
    return parts->host == "localhost" || http::host_in_domain(parts->host, s.trusted_domain);
}

// Manifest values: null, false, 0, "" and empty containers count as absent.
bool has_content(const json::Value* v) { return v && json::has_content(*v); }


// Strings come back unchanged, other values in their JSON text form, absent ones as "". Signing
// and checking both read fields through here, so a size given as 1048576 or as "1048576" yields
// the same signed text, and a size of 0 is signed as an empty line.
std::string field_text(const json::Value& manifest, const char* key) {
    const json::Value* v = json::find(manifest, key);
    if (!has_content(v)) return "";
    return v->is_string() ? v->get<std::string>() : json::text_form(*v);
}

// Absent values give 0, which the download takes as "size not announced". A number in a string
// such as "1048576" is accepted; a fraction or other text throws, and that ends the whole manifest
// read.
std::int64_t field_whole_number(const json::Value& manifest, const char* key) {
    const json::Value* v = json::find(manifest, key);
    if (!has_content(v)) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    if (v->is_string())
        if (auto n = text::parse_int(v->get<std::string>())) return *n;
    throw UpdateError(std::string("update manifest: \"") + key + "\" is not a whole number");
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    // One byte more than the digits, because sodium_bin2hex also writes a terminating NUL;
    // pop_back() then drops it. 32 bytes give a 65-byte buffer and a 64-character result.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

// Whether hex_text is exactly `size` bytes in hexadecimal; they land in out.
bool from_hex(std::string_view hex_text, unsigned char* out, std::size_t size) {
    std::size_t written = 0;
    return hex_text.size() == size * 2 &&
           sodium_hex2bin(out, size, hex_text.data(), hex_text.size(), nullptr, &written, nullptr) == 0 &&
           written == size;
}

// Rebuilds the signed text from four manifest fields and checks the detached Ed25519 signature
// over it. The fields are read raw, without the trimming read_manifest() applies, because the
// signature covers the exact text that was signed. A malformed key or signature counts as unsigned
// and does not throw.
bool signed_by_release_key(const json::Value& manifest, const Settings& s) {
    // sodium_init() returns 0 the first time and 1 when the library is already initialised, so
    // only a negative result is a failure. The static makes this run once, even with several
    // threads.
    static const bool sodium_ready = sodium_init() >= 0;
    if (!sodium_ready) return false;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    const std::string sig_text = text::lower(text::trim(field_text(manifest, "signature")));
    if (!from_hex(s.public_key, key, sizeof key) || !from_hex(sig_text, signature, sizeof signature)) return false;
    const std::string version = field_text(manifest, "version");
    const std::string download_url = field_text(manifest, "download_url");
    const std::string sha256 = field_text(manifest, "sha256");
    const std::string size_bytes = field_text(manifest, "size_bytes");
    // A line end inside a field would let one signed text read as other fields.
    for (const std::string* field : {&version, &download_url, &sha256, &size_bytes})
        if (field->find('\n') != std::string::npos) return false;
    const std::string message = signed_manifest_text(version, download_url, sha256, size_bytes);
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key) == 0;
}

// Reports the running version as the latest one, so a failed check shows as "nothing newer" with
// the reason in error.
UpdateInfo::Fields failed_check(const Settings& s, const std::string& message) {
    UpdateInfo::Fields f;
    f.current_version = s.app_version;
    f.latest_version = s.app_version;
    f.error = message;
    return f;
}

// Turns the manifest into fields for the caller. An update is offered only if it has a version, an
// accepted address, a newer version number, a digest and a valid signature; the first two missing
// leave error empty, the last two set it. Throws UpdateError for a non-object or a size that is
// not a whole number.
UpdateInfo::Fields read_manifest(const json::Value& manifest, const Settings& s) {
    if (!manifest.is_object()) throw UpdateError("update manifest is not a JSON object");
    UpdateInfo::Fields f;
    std::string latest = text::trim(field_text(manifest, "version"));
    std::string download = text::trim(field_text(manifest, "download_url"));
    // A refused address is treated like a missing one: the check still succeeds and shows the
    // notes, but available stays false.
    if (!download.empty() && !trusted_address(download, s)) download.clear();

    f.current_version = s.app_version;
    f.latest_version = latest.empty() ? s.app_version : latest;
    std::string notes = field_text(manifest, "notes");
    f.notes_fr = field_text(manifest, "notes_fr");
    // The language-specific notes win; the plain "notes" field fills whichever language is
    // missing.
    if (f.notes_fr.empty()) f.notes_fr = notes;
    f.notes_en = field_text(manifest, "notes_en");
    if (f.notes_en.empty()) f.notes_en = notes;
    f.sha256 = text::lower(text::trim(field_text(manifest, "sha256")));
    f.size_bytes = field_whole_number(manifest, "size_bytes");
    f.mandatory = has_content(json::find(manifest, "mandatory"));
    f.released_at = field_text(manifest, "released_at");
    f.channel = field_text(manifest, "channel");
    if (f.channel.empty()) f.channel = "stable";

    f.available = !latest.empty() && !download.empty() && is_newer(latest, s.app_version);
    if (f.available && f.sha256.empty()) {
        // Without a digest the installer could not be verified, so it is never offered.
        f.available = false;
        f.error = NO_DIGEST;
    }
    // The digest vouches for the installer only if the maker vouches for the digest.
    if (f.available && !signed_by_release_key(manifest, s)) {
        f.available = false;
        f.error = UNSIGNED;
    }
    // The address is handed out only with an offered update, so an empty download_url goes with
    // available being false. download_update() tests both.
    f.download_url = f.available ? download : "";
    return f;
}

}  // namespace

std::string download_file_name(std::string_view address) {
    std::string url(address);
    while (!url.empty() && url.back() == '/') url.pop_back();
    auto slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // Trailing slashes are already gone, so this happens only for an address that was empty or
    // nothing but slashes.
    if (name.empty()) name = "PlyvaneU1-update.exe";
    for (char& c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return name;
}

namespace {


// A development run is one whose executable sits inside a CMake build tree; that tree is returned.
std::optional<fs::path> build_tree() {
    auto exe = running_executable();
    if (!exe) return std::nullopt;
    std::error_code ec;
    for (fs::path dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
        // The parent of a root directory is the root itself, so without this test the walk would
        // never end.
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string command_text(const std::vector<std::string>& command) { return text::quoted_list(command); }

#ifdef _WIN32

// The first conversion call only measures, the second fills. The length is passed explicitly, so
// no terminating NUL is counted or written.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One argument quoted the way CommandLineToArgvW splits it again.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        // Backslashes are special only before a quote, so each run is counted first and written
        // once the character after it is known.
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubled backslashes stand for themselves, and the extra one escapes the quote: one
            // backslash before a quote in the argument becomes three.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// Joins the arguments into one command line and starts it without waiting. The command must hold
// at least the program, since command.front() names it in the error.
void spawn_detached(const std::vector<std::string>& command, const std::optional<fs::path>& cwd) {
    std::wstring line;
    for (const auto& arg : command) {
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(widen(arg));
    }
    std::wstring dir = cwd ? cwd->wstring() : std::wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = 520;  // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // With no application name passed, the program is taken from the first token of that line,
    // which is why it is quoted like the other arguments.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "could not start " + command.front());
    // Closing the handles only gives up our references; the started process keeps running.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void open_with_shell(const fs::path& file) {
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; anything up to 32 is an error code.
    if (result <= 32) throw UpdateError("could not open " + file.string());
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

#else

// Runs only in a forked process. errno is saved before write() can change it, and its raw bytes go
// to the parent through the pipe. _exit() skips exit handlers and the flushing of stdio buffers
// copied from the parent.
[[noreturn]] void child_fail(int fd) {
    int err = errno;
    ssize_t ignored = write(fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Starts the command in a new session, detached by a double fork so no zombie is left to us; only
// 0-2 stay open, on /dev/null. An exec failure comes back through a close-on-exec pipe.
void spawn_detached(const std::vector<std::string>& command, const std::optional<fs::path>& cwd) {
    // Everything the child needs is built before fork(): in a program with several threads the
    // child should not allocate, as another thread may have held the allocator's lock. argv points
    // into args, so args must stay alive and unchanged until the exec.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string dir = cwd ? cwd->string() : std::string();
    // Bounds the fallback loop that closes descriptors one by one, since the system limit can be
    // very large.
    long open_max = std::min(sysconf(_SC_OPEN_MAX), 65536L);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    if (child == 0) {
        // The intermediate process leads the new session; the grandchild does not, so it cannot
        // pick up a controlling terminal by opening one.
        setsid();
        pid_t grandchild = fork();
        if (grandchild < 0) child_fail(pipefd[1]);
        // The intermediate process leaves at once, so the parent's waitpid() returns quickly and
        // the grandchild is adopted by another process, which reaps it.
        if (grandchild > 0) _exit(0);
        // The signal mask survives both fork and exec; without this reset the new program would
        // start with whatever signals the calling thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        if (!dir.empty() && chdir(dir.c_str()) != 0) child_fail(pipefd[1]);
        int keep = pipefd[1];
        // Closes everything from 3 up except the pipe, as two ranges around it. With the pipe at 7
        // these are 3 to 6 and 8 upward; with the pipe at 3 the first range would be empty and is
        // skipped.
        bool closed = (keep <= 3 || close_range(3, static_cast<unsigned>(keep - 1), 0) == 0) &&
                      close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
        // Taken when close_range() fails, for example on a kernel without it.
        if (!closed)
            for (int fd = 3; fd < open_max; ++fd)
                if (fd != keep) close(fd);
        // execv() does not search PATH, so the first argument must be a path. A relative one is
        // resolved after the chdir above.
        execv(argv[0], argv.data());
        child_fail(keep);
    }
    // The parent must drop its own write end before reading; while it stays open, the read below
    // would never see the end of the pipe after a successful exec.
    close(pipefd[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(pipefd[0]);
    // A successful exec closes the last write end and read() returns 0. A full int means that a
    // step in the child failed, and its errno is thrown here as if the failure had happened in
    // this process.
    if (n == static_cast<ssize_t>(sizeof err))
        throw std::system_error(err, std::generic_category(), "could not start " + command.front());
}

long current_pid() { return static_cast<long>(getpid()); }

#endif

}  // namespace

std::string signed_manifest_text(std::string_view version, std::string_view download_url, std::string_view sha256,
                                 std::string_view size_bytes) {
    // Signer and checker both build their text here, so the header line, the field order and the
    // line end after each field are a fixed format: changing any of them invalidates signatures
    // already issued. Empty fields keep their line, so a missing size cannot shift the others.
    std::string text = "PlyvaneU1 update manifest\n";
    for (std::string_view field : {version, download_url, sha256, size_bytes}) {
        text += field;
        text += '\n';
    }
    return text;
}

// Returns both halves in hexadecimal: 64 digits for the public key, the form Settings::public_key
// takes, and 128 for the secret key, the form sign_manifest() takes.
ReleaseKeyPair make_release_key_pair() {
    if (sodium_init() < 0) throw UpdateError("libsodium could not start");
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    ReleaseKeyPair pair{to_hex(public_key, sizeof public_key), to_hex(secret_key, sizeof secret_key)};
    // Wipes the stack copy with sodium_memzero(), which the compiler may not drop as a dead store
    // the way it can with memset().
    sodium_memzero(secret_key, sizeof secret_key);
    return pair;
}

// Works on its own copy of the manifest and returns it with "signature" set. The signature covers
// only version, download_url, sha256 and size_bytes, so other fields can change without signing
// again, and an earlier signature is simply replaced.
json::Value sign_manifest(json::Value manifest, std::string_view secret_hex) {
    if (sodium_init() < 0) throw UpdateError("libsodium could not start");
    if (!manifest.is_object()) throw UpdateError("update manifest is not a JSON object");
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    if (!from_hex(text::trim(std::string(secret_hex)), secret_key, sizeof secret_key))
        throw UpdateError("the release secret key is not 128 hexadecimal digits");
    std::vector<std::string> fields;
    for (const char* key : {"version", "download_url", "sha256", "size_bytes"}) {
        // The same reading and the same line-end rule as in signed_by_release_key(), so a manifest
        // the checker would reject for a line end fails here, at signing time.
        fields.push_back(field_text(manifest, key));
        if (fields.back().find('\n') != std::string::npos)
            throw UpdateError(std::string("update manifest: \"") + key + "\" holds a line end");
    }
    const std::string message = signed_manifest_text(fields[0], fields[1], fields[2], fields[3]);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    manifest["signature"] = to_hex(signature, sizeof signature);
    return manifest;
}

// Settings

std::string APP_VERSION() { return settings().app_version; }
std::string DEFAULT_MANIFEST_URL() { return settings().manifest_url; }
std::string trusted_download_domain() { return settings().trusted_domain; }

void reload_settings() {
    {
        // The two locks are taken one after the other, never together, so no lock order has to be
        // kept with check_for_update().
        std::lock_guard lock(settings_mutex);
        current_settings = read_settings();
    }
    std::lock_guard lock(state_lock);
    // The cached answer came from the old address, domain and key. Clearing last_forced lets the
    // next forced check through at once.
    cache.reset();
    last_forced.reset();
}

// Versions

SemVer parse_semver(std::optional<std::string_view> version) {
    SemVer fallback;
    if (!version) return fallback;
    // Text that cannot be parsed comes back with the default numbers and the whole input as its
    // suffix; every early return below gives this result.
    fallback.suffix = std::string(*version);
    std::string_view s = *version;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    // One optional lowercase "v" is skipped, so "v1.4.0" and "1.4.0" parse alike.
    if (i < s.size() && s[i] == 'v') ++i;
    std::uint64_t numbers[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            // All three numbers are required: "1.4" stops here and gives the fallback.
            if (i >= s.size() || s[i] != '.') return fallback;
            ++i;
        }
        std::size_t start = i;
        std::uint64_t value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
            // Tests before multiplying, so value * 10 + digit cannot wrap around; a number too
            // large for 64 bits gives the fallback.
            if (value > (UINT64_MAX - digit) / 10) return fallback;
            value = value * 10 + digit;
            ++i;
        }
        if (i == start) return fallback;
        numbers[k] = value;
    }
    std::string suffix;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        std::size_t start = ++i;
        auto allowed = [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        };
        while (i < s.size() && allowed(s[i])) ++i;
        if (i == start) return fallback;
        suffix = std::string(s.substr(start, i - start));
    }
    while (i < s.size() && is_space(s[i])) ++i;
    // Only white space may follow the version; "1.4.0 beta" is refused as a whole instead of being
    // read as 1.4.0.
    if (i != s.size()) return fallback;
    return SemVer{numbers[0], numbers[1], numbers[2], suffix};
}

bool is_newer(std::string_view remote, std::string_view local) {
    SemVer r = parse_semver(remote);
    SemVer l = parse_semver(local);
    auto rt = std::tie(r.major, r.minor, r.patch);
    auto lt = std::tie(l.major, l.minor, l.patch);
    // The numbers decide first, compared as numbers and in order: 1.10.0 is newer than 1.9.3.
    if (rt != lt) return rt > lt;
    // With equal numbers, a version without a suffix outranks one with: 1.4.0 is newer than
    // 1.4.0-rc1, and not the other way round.
    if (r.suffix.empty() != l.suffix.empty()) return r.suffix.empty();
    // Byte order of UTF-8 is code point order.
    return r.suffix > l.suffix;
}

// UpdateInfo

json::Value UpdateInfo::to_json() const {
    json::Value d = json::Value::object();
    d["available"] = f_.available;
    d["current_version"] = f_.current_version;
    d["latest_version"] = f_.latest_version;
    d["notes_fr"] = f_.notes_fr;
    d["notes_en"] = f_.notes_en;
    d["download_url"] = f_.download_url;
    d["sha256"] = f_.sha256;
    d["size_bytes"] = f_.size_bytes;
    d["mandatory"] = f_.mandatory;
    d["released_at"] = f_.released_at;
    d["channel"] = f_.channel;
    d["error"] = f_.error;
    // Read from the settings at the time of the call, not stored with the check's result.
    d["manifest_url"] = DEFAULT_MANIFEST_URL();
    d["app_id"] = std::string(APP_ID);
    return d;
}

// Manifest

json::Value fetch_json(const std::string& url, double timeout_s) {
    Settings s = settings();
    http::RequestOptions options = request_options(s, timeout_s);
    options.max_time_s = timeout_s;  // the whole fetch, not only each silence
    options.headers = {{"User-Agent", user_agent(s)}, {"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    http::Response response = http::get(url, options);
    // Any status outside 200 to 299 becomes an UpdateError, which check_for_update() turns into a
    // failed result.
    if (response.status < 200 || response.status >= 300)
        throw UpdateError("HTTP Error " + std::to_string(response.status) +
                          (response.reason.empty() ? "" : ": " + response.reason));
    if (!utf8::is_valid(response.body)) throw UpdateError("update manifest is not UTF-8 text");
    return json::parse(response.body);
}

// Answers from the cache or does one fetch for all waiting callers. Network, HTTP and JSON
// failures are returned in the error field and cached; an exception from read_manifest() reaches
// the caller and is not cached.
UpdateInfo check_for_update(bool force) {
    // Taken before waiting on the lock, so an answer stored during the wait counts as fresh. A
    // caller arriving at second 0 while a fetch ends at second 5 gets that answer, even when
    // forced.
    const auto arrived = std::chrono::steady_clock::now();
    Settings s = settings();
    {
        std::unique_lock lock(state_lock);
        fetch_done.wait(lock, [] { return !fetching; });
        // A fetch that ended while this caller waited is as fresh as its own would be.
        if (cache && cache->taken >= arrived) return UpdateInfo(cache->fields);
        const auto now = std::chrono::steady_clock::now();
        if (!force && cache && now - cache->taken < (cache->failed ? FAILURE_TTL_S : CACHE_TTL_S))
            return UpdateInfo(cache->fields);
        // From here on this caller owns the fetch. Each way out must set fetching back to false
        // and notify, or later callers would wait forever.
        fetching = true;
    }
    auto store = [](UpdateInfo::Fields fields, bool failed) {
        std::lock_guard lock(state_lock);
        // The cache is filled before fetching is cleared, both under the lock, so a woken caller
        // finds the new answer.
        cache = CacheEntry{std::move(fields), std::chrono::steady_clock::now(), failed};
        fetching = false;
        fetch_done.notify_all();
    };
    json::Value manifest;
    try {
        manifest = fetch_json(s.manifest_url, MANIFEST_TIMEOUT_S);
    } catch (const std::exception& e) {
        log::info(LOGGER, text::printf("update check failed: %s", e.what()));
        UpdateInfo::Fields failed = failed_check(s, e.what());
        store(failed, true);
        return UpdateInfo(std::move(failed));
    }
    UpdateInfo::Fields fields;
    try {
        fields = read_manifest(manifest, s);
    } catch (...) {
        // Nothing is stored here, so a caller that was waiting wakes, finds no fresh answer and
        // may start a fetch of its own.
        std::lock_guard lock(state_lock);
        fetching = false;
        fetch_done.notify_all();
        throw;
    }
    store(fields, false);
    return UpdateInfo(std::move(fields));
}

UpdateInfo check_for_update_on_request(bool force) {
    {
        std::lock_guard lock(state_lock);
        const auto now = std::chrono::steady_clock::now();
        // A forced request too soon after the last one is not refused but handled as an ordinary
        // one: forced at second 0, a second forced request at second 10 may get the cached answer.
        if (force && last_forced && now - *last_forced < FORCE_INTERVAL_S) force = false;
        if (force) last_forced = now;
    }
    // Called after the block above has released state_lock, because check_for_update() takes the
    // same non-recursive mutex.
    return check_for_update(force);
}

// Download

std::string sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateError("cannot read " + path.string());
    std::optional<sha256::Hasher> hasher;
    try {
        hasher.emplace();
    } catch (const std::runtime_error& e) {
        throw UpdateError(e.what());
    }
    std::vector<char> buffer(HASH_CHUNK);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's end state; gcount() limits
        // the hash to the bytes really read, zero included.
        hasher->update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end of the file is normal; only a real read error, which would leave a digest
    // of partial data, is thrown.
    if (in.bad()) throw UpdateError("cannot read " + path.string());
    return sha256::hex(hasher->finish());
}

fs::path default_download_dir() {
    // LOCALAPPDATA wins on every platform when it is set; the branches below are fallbacks.
    std::string local = env("LOCALAPPDATA");
    fs::path base;
    if (!local.empty()) {
        base = local;
    } else {
#ifdef _WIN32
        base = fs::temp_directory_path();
#else
        // The desktop program keeps its data folder in the XDG data home on Linux.
        std::string xdg = env("XDG_DATA_HOME");
        std::string home = env("HOME");
        // A relative XDG_DATA_HOME is ignored, as the XDG rules ask; it would otherwise depend on
        // the working directory.
        if (!xdg.empty() && fs::path(xdg).is_absolute()) base = xdg;
        else if (!home.empty()) base = fs::path(home) / ".local" / "share";
        else base = fs::temp_directory_path();
#endif
    }
    return base / "PlyvaneU1" / "updates";
}

fs::path download_update(const UpdateInfo& info, const std::optional<fs::path>& dest_dir,
                         const ProgressCallback& progress_cb) {
    // These checks repeat those of read_manifest() against the current settings, so the function
    // does not rely on where the UpdateInfo came from, and a domain changed since the check takes
    // effect.
    if (!info.available() || info.download_url().empty()) throw UpdateError(NO_UPDATE);
    Settings s = settings();
    if (info.sha256().empty()) throw UpdateError(NO_DIGEST);
    if (!trusted_address(info.download_url(), s)) throw UpdateError(UNTRUSTED);

    fs::path dir = dest_dir ? *dest_dir : default_download_dir();
    fs::create_directories(dir);
    fs::path target = dir / download_file_name(info.download_url());
    log::info(LOGGER, "downloading " + info.download_url() + " to " + target.string());

    http::RequestOptions options = request_options(s, DOWNLOAD_TIMEOUT_S);
    options.headers = {{"User-Agent", user_agent(s)}};
    // The signed size when the manifest gives one, else the ceiling for any installer.
    const std::int64_t limit = info.size_bytes() > 0 ? std::min(info.size_bytes(), MAX_INSTALLER_BYTES) : MAX_INSTALLER_BYTES;
    std::ofstream out;
    std::int64_t total = 0;
    std::int64_t written = 0;
    auto discard = [&] {
        // The file is closed first because Windows does not normally let an open file be removed.
        // Removal errors are ignored so that the original exception is the one reported.
        if (out.is_open()) out.close();
        std::error_code ec;
        fs::remove(target, ec);
    };
    try {
        http::get_stream(
            info.download_url(), options, DOWNLOAD_CHUNK,
            [&](const http::Response& head) {
                auto length = head.header("Content-Length");
                std::optional<long long> announced = length ? text::parse_int(*length) : std::nullopt;
                // An announced length over the limit ends the download before the file is opened
                // for writing.
                if (announced && *announced > limit) throw UpdateError(TOO_LARGE);
                // Used only for progress. Without a usable Content-Length the manifest's size
                // stands in; if that is 0 too, progress_cb is not called.
                total = announced && *announced != 0 ? *announced : info.size_bytes();
                out.open(target, std::ios::binary | std::ios::trunc);
                if (!out) throw UpdateError("cannot write " + target.string());
            },
            [&](std::string_view chunk) {
                // The header may be missing or wrong, so the data itself is counted, before it is
                // written: with a limit of 1000 and 900 written, a chunk of 101 bytes throws and
                // the partial file is removed.
                if (written + static_cast<std::int64_t>(chunk.size()) > limit) throw UpdateError(TOO_LARGE);
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                if (!out) throw UpdateError("cannot write " + target.string());
                written += static_cast<std::int64_t>(chunk.size());
                if (progress_cb && total != 0) progress_cb(written, total);
            });
    } catch (...) {
        discard();
        throw;
    }
    out.close();
    // Buffered data may reach the disk only at close(), so a full disk can show up here first.
    if (!out) throw UpdateError("cannot write " + target.string());

    // Hashes the finished file as read back from disk, so a short or badly written file fails too.
    // On a mismatch the file is removed before the throw.
    std::string actual = sha256_file(target);
    if (actual != text::lower(info.sha256())) {
        std::error_code ec;
        fs::remove(target, ec);
        throw UpdateError("empreinte SHA-256 invalide (attendu " + info.sha256().substr(0, 12) + "\u2026, obtenu " +
                          actual.substr(0, 12) + "\u2026)");
    }
#ifndef _WIN32
    // Verified: now it may be started (0755), by the relay or directly.
    fs::permissions(target,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
#endif
    return target;
}

// Launch

std::optional<fs::path> find_relaybox() {
    // Candidates are tried in order and the first regular file wins: the explicit setting, then
    // beside the configured program, beside the running executable, in the application root, and
    // last in the build tree.
    std::vector<fs::path> candidates;
    if (std::string explicit_path = env("PLYV_RELAYBOX"); !explicit_path.empty()) candidates.emplace_back(explicit_path);
    if (std::string exe = env("PLYV_EXE_PATH"); !exe.empty()) candidates.push_back(fs::path(exe).parent_path() / RELAY_NAME);
    if (auto exe = running_executable()) candidates.push_back(exe->parent_path() / RELAY_NAME);
    if (std::string root = env("PLYV_APP_ROOT"); !root.empty()) candidates.push_back(fs::path(root) / RELAY_NAME);
    if (auto tree = build_tree()) candidates.push_back(*tree / "desktop" / RELAY_NAME);
    for (const auto& c : candidates)
        if (is_file(c)) return c;
    return std::nullopt;
}

json::Value launch_installer(const fs::path& installer) {
    if (!is_file(installer)) throw FileNotFoundError(installer.string());

    // The program path handed to the relay. In a development run it stays empty unless
    // PLYV_EXE_PATH names one, and an empty path means the installer is started directly.
    std::string app = env("PLYV_EXE_PATH");
    if (app.empty() && !build_tree())
        if (auto exe = running_executable()) app = exe->string();

    std::optional<fs::path> relay = app.empty() ? std::nullopt : find_relaybox();
    if (!relay) {
        log::info(LOGGER, "starting installer directly: " + installer.string());
#ifdef _WIN32
        open_with_shell(installer);
#else
        spawn_detached({installer.string()}, std::nullopt);
#endif
        json::Value result = json::Value::object();
        result["mode"] = "direct";
        result["helper"] = nullptr;
        return result;
    }

    long pid = current_pid();
    // The relay's argument order: installer, program path, then the process id of this program.
    std::vector<std::string> command{relay->string(), installer.string(), app, std::to_string(pid)};
    log::info(LOGGER, "starting update relay: " + command_text(command));
    fs::path folder = fs::path(app).parent_path();
    spawn_detached(command, folder.empty() ? std::nullopt : std::optional<fs::path>(folder));
    json::Value result = json::Value::object();
    result["mode"] = "helper";
    result["helper"] = relay->string();
    result["pid"] = pid;
    return result;
}

// Despite its name, runs the download, the digest check and the launch on the calling thread, and
// returns once the installer or relay has been started. Failures come out as exceptions.
json::Value apply_update_async(const UpdateInfo& info) {
    std::lock_guard lock(install_lock);
    fs::path installer = download_update(info);
    json::Value launch = launch_installer(installer);
    json::Value result = json::Value::object();
    result["status"] = "launched";
    result["installer"] = installer.string();
    result["version"] = info.latest_version();
    result["quit_required"] = true;
    // Merges the launch details into the answer: mode and helper in both cases, pid only when the
    // relay was used.
    for (auto it = launch.begin(); it != launch.end(); ++it) result[it.key()] = it.value();
    return result;
}

}  // namespace plyv::update
