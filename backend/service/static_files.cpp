// Static user interface: paths are confined to the root, directories answer with their index.html.
#include "backend/service/static_files.hpp"

#include <map>
#include <system_error>

#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Compares part by part, not as text: for the root /srv/www, /srv/www/a.css is inside, while
// /srv/www-old/a.css is not, although its text begins alike. The root itself counts as inside.
// Both paths must already be resolved, as ".." is not interpreted here.
bool inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin(), c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

}  // namespace

std::string content_type_for(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".3mf", "application/vnd.ms-package.3dmanufacturing-3dmodel+xml"},
    };
    // Only the last extension counts, in lower case: "Logo.PNG" is looked up as ".png" and
    // "app.js.map" as ".map". Unknown or missing extensions fall back to plain text.
    auto it = types.find(text::lower(path.extension().string()));
    return it == types.end() ? "text/plain; charset=utf-8" : it->second;
}

StaticFiles::StaticFiles(fs::path root) {
    std::error_code ec;
    // serve() compares resolved paths, so the root must be resolved too; behind a symbolic link it
    // would otherwise match none of its own files. If that fails, as for a missing folder, the
    // plain absolute path is used.
    root_ = fs::canonical(root, ec);
    if (ec) root_ = fs::absolute(root).lexically_normal();
}

Response StaticFiles::serve(const Request& request) const {
    const Response not_found = Response::error(404, "Not Found", "not-found");
    fs::path relative;
    for (const auto& segment : text::split(request.path, "/")) {
        // Empty and "." parts add nothing, so "/assets//./app.js" becomes assets/app.js.
        if (segment.empty() || segment == ".") continue;
        // ".." is refused outright, even where it would stay below the root. A NUL would end the
        // name early for the operating system.
        if (segment == ".." || segment.find('\0') != std::string::npos) return not_found;
        relative /= segment;
    }
    std::error_code ec;
    // Follows symbolic links, so a link that leads out of the root fails the check below. Paths
    // that do not exist are accepted here and turned away later.
    fs::path full = fs::weakly_canonical(root_ / relative, ec);
    if (ec || !inside(root_, full)) return not_found;

    if (fs::is_directory(full, ec)) {
        fs::path index = full / "index.html";
        // A folder without an index page is answered as not found; its contents are never listed.
        if (!fs::is_regular_file(index, ec)) return not_found;
        if (!request.path.empty() && request.path.back() != '/') {
            // Relative links inside the page need the trailing slash.
            Response redirect;
            redirect.status = 307;
            redirect.headers.emplace_back("Location", request.path + "/");
            return redirect;
        }
        full = index;
    }
    // Turns away missing files and anything that is not a regular file, such as a device or
    // socket.
    if (!fs::is_regular_file(full, ec)) return not_found;
    return Response::file_download(full, content_type_for(full));
}

}  // namespace plyv::service
