// Helpers the endpoint units share: work directory clean-up, the checked upload save, failure names.
// GCC 12 wrongly reports asio's sized delete of coroutine frames as mismatched with their allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <system_error>
#include <vector>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/safe_io.hpp"

namespace plyv::service::detail {

// Supports the endpoints that take an uploaded project, from parsing the form to clearing up. An
// upload handler goes through answer_upload_off_loop, which parses the form and then runs the
// handler, both on the service's workers; the handler can then reserve space and save the file
// with its checks. Work directories are removed without reporting errors, so clean-up never hides
// the failure that led to it. The guard removes its directory on destruction unless it was marked
// as kept.
WorkdirGuard::~WorkdirGuard() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path reuse_kept_upload(const Service& service, std::string_view token,
                                        const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // Tokens are job ids: anything else could name a path outside the work folder.
    const bool well_formed = token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!well_formed) throw HttpError(RefusalKind::invalid_field, "upload-token-invalid");
    // This server's own work folder, then the folder a fleet shares (the suggestion may have run elsewhere).
    std::vector<fs::path> places{service.settings.tmp_dir / std::string(token)};
    if (service.shared_outputs) places.push_back(service.shared_outputs->root() / std::string(token));
    for (const auto& place : places) {
        std::error_code ec;
        // A missing folder gives an empty iteration through the error code, and the next place is
        // tried.
        for (const auto& entry : fs::directory_iterator(place, ec)) {
            if (!entry.is_regular_file(ec) || entry.path().extension() != ".3mf") continue;
            const fs::path target = dir / entry.path().filename();
            // A link needs no second copy of the data but cannot cross file systems, hence the
            // copy as fallback. A linked target shares its content with the kept upload, so
            // writing into it in place would change both.
            fs::create_hard_link(entry.path(), target, ec);
            if (ec) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
            if (!ec) return target;
            // Only the first matching file of a place is tried; if it can be neither linked nor
            // copied, the search moves on.
            break;
        }
    }
    throw HttpError(RefusalKind::gone, "upload-expired");
}

// On failure the whole parent directory goes, not just the file, so path must lie in a directory
// made for this request alone.
std::uint64_t save_checked_upload(const Service& service, const FilePart& file, const std::filesystem::path& path) {
    try {
        FilePartReader reader(file);
        std::uint64_t saved = save_upload(reader, path, service.settings.max_upload_bytes());
        assert_zip_budget(path);
        return saved;
    } catch (...) {
        remove_workdir(path.parent_path());
        throw;
    }
}

asio::awaitable<Form> parse_form_off_loop(Service& service, RequestPtr request) {
    // The job holds its own copy of the request pointer.
    auto work = [request] { return parse_form(*request); };
    co_return co_await run_blocking(service.workers, std::move(work));
}

asio::awaitable<Response> answer_upload_off_loop(Service& service, RequestPtr request, UploadAnswer answer) {
    const Form form = co_await parse_form_off_loop(service, request);
    const FilePart& file = form.required_file("file");
    // Captures references into this coroutine's frame: request and form must stay alive until the
    // job ends, which the co_await below ensures by suspending here.
    auto work = [&service, &request, &file, answer] { return answer(service, *request, file); };
    co_return co_await run_blocking(service.workers, std::move(work));
}

WorkArea::Reservation reserve_work_space(Service& service, const Request& request, std::uint64_t copies) {
    // Sized by the whole request body: two copies of a 10 MB body reserve 20 MB.
    return service.work_area.reserve(copies * request.body_size());
}

void remove_workdir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string error_type_name(const std::exception& error) {
    // Through the reference, typeid yields the thrown type, not std::exception.
    std::string name = typeid(error).name();
#if defined(__GNUG__)
    int status = 0;
    // The demangler allocates with malloc, so the result is released with free. If it fails, the
    // mangled name is kept.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled) name = demangled.get();
#endif
    // MSVC names read "struct plyv::ProfileLoadError".
    if (auto space = name.rfind(' '); space != std::string::npos) name = name.substr(space + 1);
    if (auto colons = name.rfind("::"); colons != std::string::npos) name = name.substr(colons + 2);
    return name;
}

}  // namespace plyv::service::detail
