// Upload safety: safe file names, the capped streamed save and the decompressed-size budget of archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/service/http.hpp"

namespace plyv::service {

inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 1048576;

// The base name of a client's file name, or the fallback "upload.3mf" when it holds other characters.
// HttpError 400: "nom de fichier manquant", "nom de fichier invalide", "fichier .3mf attendu".
std::string sanitize_upload_filename(const std::optional<std::string>& filename, bool require_3mf = true);

// Copies the upload to dst in chunks of UPLOAD_CHUNK_BYTES and returns the bytes written.
// HttpError 413 "fichier trop volumineux" past size_limit_bytes (the file is deleted and the chunk that
// crossed the cap never written); 507 for a full disk; 400 "échec d'enregistrement: <reason>" for any other
// failure, without the path.
std::uint64_t save_upload(UploadReader& file, const std::filesystem::path& dst, std::uint64_t size_limit_bytes);

// Holds the archive's declared sizes, read from its central directory only, against the budget.
// HttpError 413 for an entry or the total over its cap, 400 "fichier zip/.3mf invalide" for a non-archive.
void assert_zip_budget(const std::filesystem::path& path);

// MAX_ZIP_ENTRY_MB and MAX_ZIP_TOTAL_MB in bytes, read at every call (std::invalid_argument when not integers).
std::uint64_t max_zip_entry_bytes();
std::uint64_t max_zip_total_bytes();

}  // namespace plyv::service
