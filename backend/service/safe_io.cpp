// Upload guards: every archive upload passes these before anything reads it.
#include "backend/service/safe_io.hpp"

#include <array>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/service/work_area.hpp"
#include "backend/service/settings.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Compared with the cleaned name, so an upload called "/" or "./" ends up as "" and is refused.
constexpr std::array<std::string_view, 3> BAD_NAMES = {"", ".", ".."};

// Takes an unsigned char so that bytes above 127 compare correctly. Those bytes are not allowed,
// so a name with accented UTF-8 letters gets the generic name.
bool allowed_name_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view(" _.-()[]+,#@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The last path component, ignoring trailing "/" and "." components.
std::string last_component(const std::string& name) {
    // "a/b/./" gives "b". A ".." is kept as a component, which lets the caller refuse it.
    std::string last;
    for (const auto& part : text::split(name, "/")) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    return last;
}

std::uint64_t megabytes_setting(const char* name, const char* fallback) {
    const std::string value = environment::value(name).value_or(fallback);
    auto parsed = text::parse_int(value);
    if (!parsed) throw std::invalid_argument(std::string("invalid integer for ") + name + ": '" + value + "'");
    // Megabytes are counted in binary: 256 becomes 268435456 bytes.
    return static_cast<std::uint64_t>(*parsed) * 1048576ULL;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::string sanitize_upload_filename(const std::optional<std::string>& filename, bool require_3mf) {
    if (!filename || text::trim(*filename).empty()) throw HttpError(RefusalKind::bad_input, "filename-missing");

    // Backslashes become slashes first, so a full Windows path is cut as well: "C:\dir\part.3mf"
    // gives "part.3mf".
    std::string name = last_component(text::replace_all(*filename, "\\", "/"));
    // A drive prefix survives the cut only when no separator follows it: "C:part.3mf" becomes
    // "part.3mf".
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        name.erase(0, 2);
    }
    name = text::trim(name);
    // NUL bytes go before the checks below, so those judge the name that is returned and that C
    // file functions would otherwise cut short.
    std::erase(name, '\0');

    for (auto bad : BAD_NAMES) {
        if (name == bad) throw HttpError(RefusalKind::bad_input, "filename-invalid");
    }
    // Refuses two dots in a row anywhere, so "a..b.3mf" fails too.
    if (text::contains(name, "..")) throw HttpError(RefusalKind::bad_input, "filename-invalid");
    if (require_3mf && !text::ends_with(text::lower(name), ".3mf")) throw HttpError(RefusalKind::bad_input, "not-a-3mf");

    for (unsigned char c : name) {
        // An unusual character doesn't refuse the upload, it only costs the name. The generic one
        // keeps the .3mf ending where that is required.
        if (!allowed_name_char(c)) return require_3mf ? "upload.3mf" : "upload";
    }
    return name;
}

std::uint64_t save_upload(UploadReader& file, const fs::path& dst, std::uint64_t size_limit_bytes) {
    // C streams: errno after a failed write or close says why (a full disk is the server's, not the client's).
    std::FILE* out = nullptr;
    // Takes the error as an argument because closing and removing the file may change errno. It
    // always throws, so the code after a call to it runs only on success.
    auto fail = [&](int error) {
        if (out) std::fclose(out);
        out = nullptr;
        remove_quietly(dst);
        std::error_code code(error, std::generic_category());
        if (error == ENOSPC || is_out_of_space(std::system_error(code))) throw disk_full_error();
        // The reason only: the path is the server's business.
        throw HttpError(RefusalKind::bad_input, "save-failed", detail_params(code.message()));
    };
    try {
        out = std::fopen(dst.string().c_str(), "wb");
        if (!out) fail(errno);
        std::uint64_t written = 0;
        while (true) {
            std::string_view chunk = file.read(UPLOAD_CHUNK_BYTES);
            if (chunk.empty()) break;
            written += chunk.size();
            // Tested before the write, so the file on disk never exceeds the limit. With a limit
            // of 10 bytes, chunks of 6 and 5 are refused at 11 with 6 written; exactly 10 is
            // accepted.
            if (written > size_limit_bytes) {
                std::fclose(out);
                out = nullptr;
                remove_quietly(dst);
                throw HttpError(RefusalKind::too_large, "upload-too-large");
            }
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) fail(errno);
        }
        // Buffered bytes may reach the disk only now, so a full disk can first show here or at the
        // close.
        if (std::fflush(out) != 0) fail(errno);
        // fclose ends the stream even when it fails, so out is cleared first; fail would otherwise
        // close it a second time.
        std::FILE* closing = std::exchange(out, nullptr);
        if (std::fclose(closing) != 0) fail(errno);
        return written;
    } catch (const HttpError&) {
        // The refusals thrown above have already closed and removed the file, so they pass through
        // with their own code.
        throw;
    } catch (const std::exception& e) {
        // For failures that did not go through fail, such as a read that throws: the partial file
        // is closed, then removed.
        if (out) std::fclose(out);
        remove_quietly(dst);
        if (is_out_of_space(e)) throw disk_full_error();
        throw HttpError(RefusalKind::bad_input, "save-failed", detail_params(e.what()));
    }
}

std::uint64_t max_zip_entry_bytes() { return megabytes_setting("MAX_ZIP_ENTRY_MB", "256"); }
std::uint64_t max_zip_total_bytes() { return megabytes_setting("MAX_ZIP_TOTAL_MB", "512"); }

void assert_zip_budget(const fs::path& path) {
    // Both limits are read before the archive is opened, so an unusable setting shows up whatever
    // was uploaded.
    const std::uint64_t entry_cap = max_zip_entry_bytes();
    const std::uint64_t total_cap = max_zip_total_bytes();
    std::vector<zip::EntryInfo> entries;
    try {
        zip::Reader reader(path.string());
        // Copied out so that the list remains after the reader closes at the end of the block.
        entries = reader.entries();
    } catch (const zip::NotAZipError&) {
        throw HttpError(RefusalKind::bad_input, "upload-not-a-zip");
    } catch (const zip::DamagedError&) {
        throw HttpError(RefusalKind::bad_input, "upload-not-a-zip");
    } catch (const std::system_error&) {
        throw HttpError(RefusalKind::bad_input, "upload-not-a-zip");
    }
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.is_dir()) continue;
        // Testing each entry before adding it also bounds the sum: with the defaults of 256 and
        // 512 MB, total can't pass 768 MB before it is checked, so it can't wrap.
        if (entry.size > entry_cap) {
            throw HttpError(RefusalKind::too_large, "zip-entry-too-large",
                            json::Value{{"member", entry.name}, {"size", std::to_string(entry.size / 1048576)}});
        }
        total += entry.size;
        // Catches many entries that are each acceptable: three of 200 MB pass the 256 MB entry
        // limit, but the third brings the total to 600 MB and is refused.
        if (total > total_cap) throw HttpError(RefusalKind::too_large, "archive-too-large-unpacked");
    }
}

}  // namespace plyv::service
