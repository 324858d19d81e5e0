// ZIP archives over libzip: member listing in directory order, whole-member and streamed reads,
// and an output writer that can copy members raw (no inflate/deflate).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/support/refusal.hpp"

namespace plyv::zip {

// The file is not a ZIP archive at all (no central directory, not a file, empty...).
// The readers above turn these into the project's own refusals; the text is the ZIP reader's, naming the member.
struct NotAZipError : Refusal {
    explicit NotAZipError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::bad_input, "zip-not-an-archive", std::move(why))) {}
};
// A ZIP archive whose structure or member data is damaged (bad header, CRC mismatch, truncated data).
struct DamagedError : Refusal {
    explicit DamagedError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::bad_input, "zip-damaged", std::move(why))) {}
};
// A member whose data would inflate past the reader's member limit.
struct TooLargeError : Refusal {
    explicit TooLargeError(std::string why) : Refusal(Refusal::with_detail(RefusalKind::too_large, "zip-member-too-large", std::move(why))) {}
};
// Writing the output archive failed (disk full, unwritable path...).
struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct EntryInfo {
    std::uint64_t index = 0;          // position in the central directory
    std::string name;                 // as stored (UTF-8 by the archive's flag, else raw bytes)
    std::uint64_t size = 0;           // declared uncompressed size
    std::uint64_t compressed_size = 0;
    std::uint16_t method = 0;         // 0 stored, 8 deflate, ...
    std::time_t mtime = 0;            // DOS timestamp as the archive stores it
    std::uint32_t crc = 0;
    std::uint32_t external_attributes = 0;
    std::uint8_t opsys = 0;
    // The DOS date (high half) and time (low half) exactly as stored, when the central directory could be
    // read for it. `mtime` passes through mktime, which cannot express a wall time inside a daylight-saving
    // gap; the Writer keeps these fields instead while `mtime` still says the same instant.
    std::optional<std::uint32_t> dos_datetime;
    bool is_dir() const { return !name.empty() && name.back() == '/'; }
    // A Unix symbolic link, its data the path it points to: an unzip tool would create the link itself.
    bool is_symlink() const { return opsys == 3 && ((external_attributes >> 16) & 0170000u) == 0120000u; }
};

// A member name the central directory lists more than once.
struct RepeatedName {
    std::string name;
    std::size_t copies = 0;
    bool same_data = true;  // every copy has the same size and CRC
};

// The most a single member read may produce unless the Reader is told otherwise: the service's default
// entry budget, so the command line and the desktop program hold the same line.
inline constexpr std::uint64_t DEFAULT_MAX_MEMBER_BYTES = std::uint64_t{256} << 20;

class Reader;

// One member read from its start to its end a piece at a time, for a reader that parses the data as it comes
// and never holds it whole. Its length and CRC are checked when the end is reached, before the last bytes are
// handed out; any damage is the DamagedError Reader::read() would throw. Uses the Reader, which must outlive it.
class MemberStream {
public:
    ~MemberStream();
    MemberStream(MemberStream&&) noexcept;
    MemberStream& operator=(MemberStream&&) noexcept;

    // Up to `size` bytes into `out`, fewer only at the end; 0 once the member has ended, checked.
    std::size_t read(char* out, std::size_t size);
    // Reads what is left without keeping it, so that a damaged member shows as such.
    void drain();
    // From now on the member is inflated on a second thread a few pieces ahead of read(), for a reader with
    // work of its own on every piece (a parser); damage found there is thrown by read() in its turn.
    // Members libzip decodes, and small ones, stay on the caller's thread.
    void read_ahead();

    struct Impl;

private:
    friend class Reader;
    explicit MemberStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Read-only view of one archive. Opens in the constructor, closes in the destructor.
// A name the directory repeats is one member, its last copy, as unzip and the slicers take it; repeated_names()
// says which names were repeated.
// Archives whose local headers disagree with the central directory only the way streamed writers make them
// (a data descriptor with some local fields left zero, as macOS Finder writes) are accepted; any other
// disagreement is damage.
class Reader {
public:
    // Throws NotAZipError or DamagedError (the message says why), std::system_error when unreadable.
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;

    // One entry per name, in directory order (a repeated name where its first copy stands, with its last copy).
    const std::vector<EntryInfo>& entries() const;
    std::vector<std::string> names() const;
    // In the order of their first copy; empty for a sound archive.
    const std::vector<RepeatedName>& repeated_names() const;
    bool has(std::string_view name) const;
    const EntryInfo* find(std::string_view name) const;

    // Whole member, CRC-checked; DamagedError on a bad CRC or truncated data; std::out_of_range when absent;
    // TooLargeError past the member limit. Memory grows with the data found, never with the declared size alone.
    std::string read(std::string_view name) const;
    std::string read(const EntryInfo& entry) const;
    std::optional<std::string> read_if_present(std::string_view name) const;
    // As read(), with a tighter limit than the Reader's for this one member.
    std::string read(const EntryInfo& entry, std::uint64_t max_bytes) const;
    // The member streamed, with read()'s checks; TooLargeError at once past the member limit.
    MemberStream open(const EntryInfo& entry) const;
    // The member's data as stored (still compressed), for comparisons and diagnostics.
    std::string read_raw(const EntryInfo& entry) const;
    // Inflates each member and compares its CRC without keeping the data, on several threads when there are
    // several members; DamagedError names the first damaged one. For members copied without being read.
    void verify(const std::vector<const EntryInfo*>& members) const;

    void set_max_member_bytes(std::uint64_t bytes);
    std::uint64_t max_member_bytes() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Writes a new archive. New members are deflated at zlib level 6 with the current local time.
// Every Reader used as a raw-copy source must stay open until close() returns.
class Writer {
public:
    explicit Writer(const std::string& path);  // creates or truncates; WriteError on failure
    ~Writer();                                 // discards the archive when close() was not called
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // How add() deflates. Every choice writes one standard deflate stream; the others exist for benchmarks.
    enum class Deflater {
        Automatic,   // libdeflate, or Chunked for large members when several cores are available
        Libzip,      // zlib inside libzip
        Libdeflate,  // libdeflate on the calling thread
        Chunked,     // 1 MiB zlib pieces on several threads, each primed with the previous 32 KiB
    };
    void set_deflater(Deflater deflater);

    // A new member, deflated, stamped now, default attributes.
    void add(std::string_view name, std::string data);
    // The source member copied byte for byte as compressed: header (time, method, attributes) kept.
    void copy_raw(const Reader& source, const EntryInfo& entry);
    // New contents under the source entry's header: its time, method and attributes kept
    // (a stored entry stays stored, any other method becomes deflate).
    void add_with_header(const EntryInfo& header, std::string data);
    // Finishes the archive; WriteError on failure.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace plyv::zip
