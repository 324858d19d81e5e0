// The project settings reader and the zip reader on arbitrary archive bytes: refusals are typed, nothing else
// escapes, no member is read past the budget, and the upload budget check answers 400 or 413.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/project/profile_loader.hpp"
#include "backend/service/http.hpp"
#include "backend/service/refusal_answer.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/support/zip.hpp"
#include "fuzz_support.hpp"

using namespace plyv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch_path("archive.3mf");
    fuzz::write_scratch(path, std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        service::assert_zip_budget(path);
    } catch (const service::HttpError& e) {
        if (const int status = service::http_status(e.kind); status != 400 && status != 413) fuzz::fail("the upload budget answered other than 400 or 413");
    }
    try {
        project::read_source_settings(path);
    } catch (const project::ProfileLoadError&) {
    }
    try {
        zip::Reader reader(path);
        std::vector<const zip::EntryInfo*> all;
        for (const auto& entry : reader.entries()) all.push_back(&entry);
        reader.verify(all);
        constexpr std::uint64_t budget = std::uint64_t{8} << 20;
        for (const auto& entry : reader.entries()) {
            if (reader.read(entry, budget).size() > budget) fuzz::fail("a member read past its budget");
        }
    } catch (const zip::NotAZipError&) {
    } catch (const zip::DamagedError&) {
    } catch (const zip::TooLargeError&) {
    }
    return 0;
}
