// ZIP archives over libzip; new members are deflated here (libdeflate or chunked zlib) and handed to libzip as-is.
#include "backend/support/zip.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace plyv::zip {
namespace {

// All three ways of deflating a member use this level: libdeflate, the zlib pieces, and libzip
// when it compresses for itself.
constexpr int DEFLATE_LEVEL = 6;
// This is both the unit of work a deflating thread takes and the block length used when the CRCs
// are joined, so the two loops in deflate_in_chunks() must keep using the same value.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
// Deflate can refer back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr std::size_t DICTIONARY_BYTES = 32 * 1024;
// Measured: one libdeflate pass wins up to about 3 MiB (zlib pieces are twice as slow to make), threads beyond.
constexpr std::size_t CHUNKED_FROM_BYTES = std::size_t{4} << 20;
// Several conversions may run at once: one member does not take every core.
constexpr unsigned MAX_DEFLATE_THREADS = 8;
// verify() inflates members into memory up to this many bytes at once; the rest stream through a small buffer.
constexpr std::uint64_t ONE_PASS_VERIFY_BYTES = std::uint64_t{48} << 20;

// A string of n bytes that the caller overwrites whole: inflating a large member into a zero-filled buffer would
// touch every page twice. Where the library cannot leave it unfilled, it is zero-filled.
std::string unfilled(std::size_t n) {
    std::string out;
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The size asked for, not the one passed in: g++ 12 passes the grown capacity instead.
    out.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
#else
    out.resize(n);
#endif
    return out;
}

std::string libzip_text(zip_error_t* error) { return zip_error_strerror(error); }

// The text returned by zip_error_strerror() belongs to the error object, so it is copied into a
// string before zip_error_fini() releases it.
std::string libzip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Zip fields are little-endian and may sit at odd addresses, so these helpers build values byte by
// byte instead of casting the pointer. The bytes 50 4B 03 04 give 0x4B50 from get16() and
// 0x04034B50 from get32(). The caller must make sure the bytes exist.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const unsigned char* p) { return get16(p) | static_cast<std::uint32_t>(get16(p + 2)) << 16; }
std::uint64_t get64(const unsigned char* p) { return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32; }

// ---------------------------------------------------------------------------------------------
// Our own look at the central directory. libzip turns DOS times into time_t through mktime and
// back through localtime, which moves a wall time inside a daylight-saving gap by an hour; the raw
// fields read here let the Writer put the exact ones back.

struct CentralRecord {
    std::string name;
    std::uint32_t dos_datetime = 0;  // date << 16 | time
    // Both offsets are counted from the start of the file. The first points at this record in the
    // central directory, the second at the member's local header; restore_kept_times() patches the
    // time fields relative to both.
    std::uint64_t record_offset = 0;
    std::uint64_t local_offset = 0;
};

bool read_at(std::istream& in, std::uint64_t offset, unsigned char* out, std::size_t length) {
    // An earlier short read leaves the stream's end and fail bits set, which would make the next
    // read fail as well. Clearing them first lets one stream serve many independent reads. The
    // result is true only when the full length arrived, and a length of zero succeeds.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(in.gcount()) == length;
}

// Empty when the directory is not where the end record says; callers then do without the raw fields.
std::vector<CentralRecord> read_central_directory(std::istream& in, std::uint64_t file_size) {
    constexpr std::size_t EOCD = 22, LOCATOR = 20;
    if (file_size < EOCD) return {};
    // The end record is 22 bytes, may be followed by a comment of up to 65535 bytes, and may be
    // preceded by a 20-byte zip64 locator. So the last 65577 bytes are enough to hold all three,
    // and a smaller file is read whole.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, EOCD + 0xFFFF + LOCATOR));
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(in, tail_start, tail.data(), tail.size())) return {};

    // The search runs backwards from the last place where a whole end record fits. The loop
    // condition decrements before the body runs, hence the extra 1: a 22-byte file starts at 1 and
    // tests position 0.
    std::size_t eocd = tail_size - EOCD + 1;
    while (eocd-- > 0) {
        if (get32(&tail[eocd]) == 0x06054b50) break;
    }
    // When no signature matches, the final decrement takes the unsigned index below zero and it
    // wraps to a huge value, which this test catches.
    if (eocd > tail_size) return {};
    std::uint64_t count = get16(&tail[eocd + 10]);
    std::uint64_t cd_size = get32(&tail[eocd + 12]);
    std::uint64_t cd_offset = get32(&tail[eocd + 16]);
    // A saturated field means that the real value did not fit and is in the zip64 end record. The
    // locator directly before the ordinary end record gives that record's file position at byte 8.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        if (eocd < LOCATOR || get32(&tail[eocd - LOCATOR]) != 0x07064b50) return {};
        unsigned char end64[56];
        if (!read_at(in, get64(&tail[eocd - LOCATOR + 8]), end64, sizeof end64) || get32(end64) != 0x06064b50) return {};
        count = get64(end64 + 32);
        cd_size = get64(end64 + 40);
        cd_offset = get64(end64 + 48);
    }
    // The offset is compared first so that the subtraction cannot wrap. The count is held against
    // the directory size because a record takes at least 46 bytes: a 100-byte directory can hold 2
    // at most. This bounds the reserve() below by bytes that really exist in the file.
    if (cd_offset > file_size || cd_size > file_size - cd_offset || count > cd_size / 46) return {};

    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (!read_at(in, cd_offset, cd.data(), cd.size())) return {};
    std::vector<CentralRecord> records;
    records.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The remaining length is tested before the signature is read, so the fixed part of the
        // header lies inside the buffer. One bad record discards the whole list, since callers
        // pair records with libzip's entries by position.
        if (cd.size() - at < 46 || get32(&cd[at]) != 0x02014b50) return {};
        const unsigned char* h = &cd[at];
        const std::size_t name_len = get16(h + 28), extra_len = get16(h + 30), comment_len = get16(h + 32);
        // The subtraction of 46 cannot wrap after the test above. Name, extra field and comment
        // follow the fixed part in this order, and together they must fit in what is left.
        if (cd.size() - at - 46 < name_len + extra_len + comment_len) return {};
        CentralRecord record;
        record.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
        // The time is stored at byte 12 and the date at byte 14. With the date in the upper half,
        // writing this value as four little-endian bytes reproduces the header's own layout.
        record.dos_datetime = static_cast<std::uint32_t>(get16(h + 14)) << 16 | get16(h + 12);
        record.record_offset = cd_offset + at;
        record.local_offset = get32(h + 42);
        if (record.local_offset == 0xFFFFFFFF) {
            // The zip64 extra field lists only the values whose 32-bit slot is saturated, in this order.
            const unsigned char* extra = h + 46 + name_len;
            // Extra fields are a chain of a 2-byte id, a 2-byte length and the data. The loop
            // needs four bytes for a field's head and steps over ids other than 0x0001. If that id
            // is absent, the offset keeps its saturated value.
            for (std::size_t e = 0; e + 4 <= extra_len;) {
                const std::size_t field_len = get16(extra + e + 2);
                if (get16(extra + e) == 0x0001) {
                    // The uncompressed size at byte 24 and the compressed size at byte 20 come
                    // before the offset in the field, but only if they are saturated too. The
                    // offset is therefore 0, 8 or 16 bytes in: with just one size saturated, it is
                    // at 8.
                    std::size_t skip = (get32(h + 24) == 0xFFFFFFFF ? 8 : 0) + (get32(h + 20) == 0xFFFFFFFF ? 8 : 0);
                    if (skip + 8 > field_len || e + 4 + field_len > extra_len) return {};
                    record.local_offset = get64(extra + e + 4 + skip);
                    break;
                }
                e += 4 + field_len;
            }
        }
        records.push_back(std::move(record));
        at += 46 + name_len + extra_len + comment_len;
    }
    return records;
}

// The instant libzip makes of a DOS date/time (mktime deciding on daylight saving).
std::time_t dos_to_time(std::uint32_t dos) {
    std::tm tm{};
    // A DOS time does not say whether daylight saving applied, so -1 leaves that decision to
    // mktime().
    tm.tm_isdst = -1;
    // DOS years count from 1980 and tm years from 1900, hence the 80: a stored 44 becomes 124,
    // which is 2024. DOS months start at 1 and tm months at 0.
    tm.tm_year = static_cast<int>((dos >> 25) & 127) + 80;
    tm.tm_mon = static_cast<int>((dos >> 21) & 15) - 1;
    tm.tm_mday = static_cast<int>((dos >> 16) & 31);
    tm.tm_hour = static_cast<int>((dos >> 11) & 31);
    tm.tm_min = static_cast<int>((dos >> 5) & 63);
    // Seconds are stored halved in the lowest five bits. Shifting left doubles them and the mask
    // drops the minute bits, so a stored 29 gives 58 and odd seconds cannot occur.
    tm.tm_sec = static_cast<int>((dos << 1) & 62);
    return std::mktime(&tm);
}

// The is_transparent member, together with std::equal_to<> in the map, lets find() look up a
// string_view without building a std::string first.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// ---------------------------------------------------------------------------------------------
// A member's data for libzip: already deflated (libzip copies it as it would a raw member), or plain
// data that libzip stores or compresses itself.

struct Payload {
    // Holds compressed data when `deflated` is set and the plain data otherwise, so its length
    // equals `size` only in the plain case.
    std::string bytes;
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc = 0;   // only known for deflated bytes; libzip computes it for plain ones
    bool deflated = false;
    // Read position within `bytes`; opening the source sets it back to zero, so the same payload
    // can be read from the start again.
    std::size_t offset = 0;
    // libzip has no other view of what went wrong in the callback: failures are recorded here and
    // handed over when it sends ZIP_SOURCE_ERROR.
    zip_error_t error;

    Payload() { zip_error_init(&error); }
    ~Payload() { zip_error_fini(&error); }
    // libzip holds a raw pointer to the payload and the error object needs exactly one cleanup, so
    // the object must stay in one place with a single owner.
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
};

// libzip drives this function with one command at a time, passing back the Payload given to
// zip_source_function_create(). Most commands return 0 or a byte count on success and -1 on
// failure, with the reason kept in the payload's error.
zip_int64_t payload_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* payload = static_cast<Payload*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        payload->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // The read is cut to what remains, so once the data is used up the result is 0, which
        // libzip takes as the end of the source.
        const std::size_t n = static_cast<std::size_t>(
            std::min<zip_uint64_t>(length, payload->bytes.size() - payload->offset));
        std::memcpy(data, payload->bytes.data() + payload->offset, n);
        payload->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        // The macro checks that libzip's buffer can hold the structure; if it cannot, it records
        // the error in the payload and yields null.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &payload->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = payload->size;
        st->comp_size = payload->bytes.size();
        // This is what makes libzip copy bytes that are already deflated rather than compress them
        // again. Plain data is announced as stored, which leaves the choice to the method later
        // set on the entry.
        st->comp_method = payload->deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        // The CRC is declared valid only when it was computed here. Marking it valid for plain
        // data would present the default 0 as a real checksum.
        if (payload->deflated) {
            st->valid |= ZIP_STAT_CRC;
            st->crc = payload->crc;
        }
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&payload->error, data, length);
    case ZIP_SOURCE_FREE:
        // This ends the ownership that add_payload() gave up, so the payload must not be touched
        // after the command.
        delete payload;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not among the commands, so libzip has to read the
        // payload from front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&payload->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::uint32_t crc_of(std::string_view data) {
    return libdeflate_crc32(0, data.data(), data.size());
}

void deflate_with_libdeflate(libdeflate_compressor* compressor, std::string_view data, Payload& out) {
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
    // Compress into untouched scratch memory and keep only what was used: the bound is about the input size.
    auto scratch = std::make_unique_for_overwrite<char[]>(bound);
    // A result of 0 means the output did not fit. The buffer has the size libdeflate itself gave
    // as the upper bound, so this is treated as an error rather than retried.
    const std::size_t n = libdeflate_deflate_compress(compressor, data.data(), data.size(), scratch.get(), bound);
    if (n == 0) throw std::runtime_error("libdeflate could not compress a member");
    out.bytes.assign(scratch.get(), n);
    // Zip checksums cover the uncompressed data, so the CRC is taken from the input and not from
    // the bytes just stored. The uncompressed size is set by the caller.
    out.crc = crc_of(data);
}

// One standard deflate stream made of independently compressed 1 MiB pieces: each piece is primed with
// the 32 KiB before it and ends on a sync flush (byte aligned, no final bit), the last one finishes.
void deflate_in_chunks(std::string_view data, Payload& out, unsigned threads) {
    const std::size_t chunks = std::max<std::size_t>(1, (data.size() + CHUNK_BYTES - 1) / CHUNK_BYTES);
    std::vector<std::string> pieces(chunks);
    std::vector<std::uint32_t> crcs(chunks);
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;

    auto work = [&] {
        z_stream zs{};
        if (deflateInit2(&zs, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            std::lock_guard lock(failure_lock);
            failure = std::make_exception_ptr(std::bad_alloc());
            return;
        }
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < chunks;) {
                const std::size_t begin = i * CHUNK_BYTES;
                const std::size_t length = std::min(CHUNK_BYTES, data.size() - begin);
                const bool last = i + 1 == chunks;
                const auto* in = reinterpret_cast<const Bytef*>(data.data());
                deflateReset(&zs);
                if (begin > 0) {
                    const std::size_t dict = std::min(DICTIONARY_BYTES, begin);
                    deflateSetDictionary(&zs, in + begin - dict, static_cast<uInt>(dict));
                }
                std::string& piece = pieces[i];
                piece.resize(deflateBound(&zs, static_cast<uLong>(length)) + 16);
                zs.next_in = const_cast<Bytef*>(in + begin);
                zs.avail_in = static_cast<uInt>(length);
                for (;;) {
                    zs.next_out = reinterpret_cast<Bytef*>(piece.data() + zs.total_out);
                    zs.avail_out = static_cast<uInt>(piece.size() - zs.total_out);
                    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
                    const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
                    if (done) break;
                    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("zlib could not compress a member");
                    piece.resize(piece.size() * 2);
                }
                piece.resize(zs.total_out);
                piece.shrink_to_fit();  // a piece keeps its deflate bound otherwise: a member's size over all pieces
                crcs[i] = libdeflate_crc32(0, in + begin, length);
            }
        } catch (...) {
            std::lock_guard lock(failure_lock);
            failure = std::current_exception();
        }
        deflateEnd(&zs);
    };

    threads = static_cast<unsigned>(std::clamp<std::size_t>(chunks, 1, std::max(1u, threads)));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);

    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    out.bytes.reserve(total);
    std::uint32_t crc = crcs[0];
    for (std::size_t i = 0; i < chunks; ++i) {
        out.bytes += pieces[i];
        std::string().swap(pieces[i]);
        if (i > 0) {
            const std::size_t length = std::min(CHUNK_BYTES, data.size() - i * CHUNK_BYTES);
            crc = static_cast<std::uint32_t>(crc32_combine(crc, crcs[i], static_cast<z_off_t>(length)));
        }
    }
    out.crc = crc;
}

// hardware_concurrency() may return 0 when the number is unknown. So 0 gives 1, 4 gives 4 and 32
// gives 8.
unsigned deflate_threads() { return std::min(MAX_DEFLATE_THREADS, std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

// =============================================================================================
// Reader

struct Reader::Impl {
    std::string path;
    zip_t* archive = nullptr;
    // Every central directory record, by index; `entries` holds one per name, the last copy of a repeated one.
    std::vector<EntryInfo> every;
    std::vector<EntryInfo> entries;
    std::vector<RepeatedName> repeated;
    std::vector<bool> encrypted;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name;  // into `entries`
    std::uint64_t file_size = 0;
    // Largest uncompressed size a member may declare before reading it is refused with
    // TooLargeError.
    std::uint64_t max_member = DEFAULT_MAX_MEMBER_BYTES;
    // Where each member's data starts in the file, by entry index; empty when our own look at the
    // directory failed (verify() then reads through libzip).
    std::vector<std::uint64_t> data_offsets;
    // Bytes verify() currently holds in memory across its threads.
    mutable std::atomic<std::uint64_t> one_pass_bytes{0};

    ~Impl() {
        // zip_discard() closes the archive without trying to write anything.
        if (archive != nullptr) zip_discard(archive);
    }

    const EntryInfo& checked(const EntryInfo& entry) const {
        if (entry.index >= every.size() || every[entry.index].name != entry.name)
            throw std::out_of_range("no member " + entry.name + " in " + path);
        return every[entry.index];
    }

    // Readers that take a repeated name at all take its last copy: PrusaSlicer's importer visits the directory in
    // order and keeps what it read last, and unzip extracts every copy over the one before.
    // Each name stands where its first copy stands, so the members keep the order the archive gave them.
    void keep_last_copies() {
        std::unordered_map<std::string_view, std::size_t> copies, last;
        for (const EntryInfo& entry : every) {
            ++copies[entry.name];
            last[entry.name] = entry.index;
        }
        for (const EntryInfo& entry : every) {
            if (by_name.count(entry.name) != 0) continue;
            by_name.emplace(entry.name, entries.size());
            entries.push_back(every[last[entry.name]]);
        }
        std::unordered_map<std::string_view, std::size_t> listed;
        for (const EntryInfo& entry : every) {
            const std::size_t n = copies[entry.name];
            if (n < 2) continue;
            auto [at, fresh] = listed.emplace(entry.name, repeated.size());
            if (fresh) repeated.push_back({entry.name, n, true});
            const EntryInfo& kept = every[last[entry.name]];
            if (entry.crc != kept.crc || entry.size != kept.size) repeated[at->second].same_data = false;
        }
    }

    [[noreturn]] void damaged(const EntryInfo& entry, const std::string& why) const {
        throw DamagedError(path + ": member " + entry.name + " is damaged (" + why + ")");
    }

    // Closes the member and reports libzip's complaint about it, worded like our own.
    [[noreturn]] void damaged(const EntryInfo& entry, zip_file_t* file) const {
        zip_error_t* error = zip_file_get_error(file);
        // The message is copied out before zip_fclose(), because the error object belongs to the
        // open member.
        std::string why = zip_error_code_zip(error) == ZIP_ER_CRC ? "CRC mismatch" : libzip_text(error);
        zip_fclose(file);
        damaged(entry, why);
    }

    zip_file_t* open_member(const EntryInfo& entry, zip_flags_t flags) const {
        zip_file_t* file = zip_fopen_index(archive, entry.index, flags);
        if (file == nullptr) damaged(entry, zip_strerror(archive));
        return file;
    }

    // Fills `out` exactly; a short member or a libzip error is damage.
    void read_exactly(const EntryInfo& entry, zip_file_t* file, std::string& out) const {
        std::size_t done = 0;
        // zip_fread() may return fewer bytes than asked for, hence the loop. On failure the member
        // is closed here before the throw; on success the caller still has to close it.
        while (done < out.size()) {
            const zip_int64_t n = zip_fread(file, out.data() + done, out.size() - done);
            if (n < 0) damaged(entry, file);
            if (n == 0) {
                zip_fclose(file);
                damaged(entry, "data shorter than declared");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // What the central directory claims is held against what the file can hold before anything is allocated.
    void check_sizes(const EntryInfo& entry) const { check_sizes(entry, max_member); }
    void check_sizes(const EntryInfo& entry, std::uint64_t limit) const {
        // This comes first because the ratio test below multiplies the compressed size, which is
        // then known to be no larger than the file.
        if (entry.compressed_size > file_size) damaged(entry, "compressed size beyond the end of the archive");
        // Encrypted members are left out since encryption adds bytes of its own to the stored
        // data, so the two sizes differ legitimately.
        if (entry.method == ZIP_CM_STORE && !encrypted[entry.index] && entry.size != entry.compressed_size)
            damaged(entry, "stored size differs from its data");
        // No deflate stream expands more than 1032 to 1.
        if (entry.method == ZIP_CM_DEFLATE && entry.size > entry.compressed_size * 1032 + 1024)
            damaged(entry, "declared size cannot come from its compressed data");
        // This is a policy limit and not damage, hence its own exception type. The shift turns
        // bytes into whole mebibytes for the message.
        if (entry.size > limit)
            throw TooLargeError(path + ": member " + entry.name + " holds " + std::to_string(entry.size >> 20) +
                                " MB, more than the " + std::to_string(limit >> 20) + " MB it may hold");
    }

    std::string raw(const EntryInfo& entry) const {
        if (entry.compressed_size > file_size) damaged(entry, "compressed size beyond the end of the archive");
        zip_file_t* file = open_member(entry, ZIP_FL_COMPRESSED);
        std::string out = unfilled(entry.compressed_size);
        read_exactly(entry, file, out);
        zip_fclose(file);
        return out;
    }

    // Through libzip's own decoders. libzip checks the CRC only once a read hits the end of the data,
    // so one more read after the declared size is what makes a mismatch show.
    // Other methods may expand without a known bound: the buffer grows with what is actually read.
    std::string through_libzip(const EntryInfo& entry) const {
        check_sizes(entry);
        zip_file_t* file = open_member(entry, 0);
        std::string out;
        constexpr std::size_t STEP = std::size_t{1} << 20;
        while (true) {
            const std::size_t done = out.size();
            // The buffer aims for one byte more than declared. For a 10-byte member the first call
            // asks for 11 and gets 10, and the next asks for 1 and gets 0, the read that triggers
            // the CRC check. `done` never exceeds the declared size here, so the subtraction
            // cannot wrap.
            out.resize(done + static_cast<std::size_t>(std::min<std::uint64_t>(STEP, entry.size + 1 - done)));
            const zip_int64_t n = zip_fread(file, out.data() + done, out.size() - done);
            if (n < 0) damaged(entry, file);
            out.resize(done + static_cast<std::size_t>(n));
            // That extra byte was filled, so the member holds more than it declared; reading stops
            // here instead of following the data further.
            if (out.size() > entry.size) {
                zip_fclose(file);
                damaged(entry, "data longer than declared");
            }
            if (n == 0) break;
        }
        zip_fclose(file);
        if (out.size() != entry.size) damaged(entry, "data shorter than declared");
        return out;
    }

    // Checks one stored or deflated member in one libdeflate pass, about twice as fast as zlib's stream, while
    // the members held by all threads together stay within the budget; false, having read nothing, when it
    // would not fit (the member is then streamed). Reads the file itself, so several threads may check members
    // of the same archive at once.
    bool verify_whole(const EntryInfo& entry) const {
        if (entry.compressed_size > file_size) damaged(entry, "compressed size beyond the end of the archive");
        const std::uint64_t start = data_offsets[entry.index];
        if (start > file_size || entry.compressed_size > file_size - start)
            damaged(entry, "data beyond the end of the archive");
        struct Held {
            std::atomic<std::uint64_t>& total;
            std::uint64_t bytes = 0;
            ~Held() { total -= bytes; }
        } held{one_pass_bytes};
        if (entry.method != ZIP_CM_DEFLATE || entry.size > ONE_PASS_VERIFY_BYTES ||
            (held.bytes = entry.size + entry.compressed_size, one_pass_bytes += held.bytes) > ONE_PASS_VERIFY_BYTES)
            return false;
        check_sizes(entry);
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::system_error(errno, std::generic_category(), path);
        in.seekg(static_cast<std::streamoff>(start));
        std::string packed_all = unfilled(entry.compressed_size);
        in.read(packed_all.data(), static_cast<std::streamsize>(packed_all.size()));
        if (static_cast<std::uint64_t>(in.gcount()) != entry.compressed_size) damaged(entry, "data shorter than declared");
        inflate_checked(entry, packed_all);
        return true;
    }

    // Deflate members are inflated in one pass by libdeflate, about twice as fast as zlib.
    std::string inflate(const EntryInfo& entry) const {
        // The sizes are checked before raw() and inflate_checked() allocate buffers from them.
        check_sizes(entry);
        return inflate_checked(entry, raw(entry));
    }

    // Where each member's data starts and its exact DOS time; with `own_consistency_check`, each local header is
    // also held against its directory record the way libzip's own check would, streamed headers aside.
    void read_local_headers(std::istream& in, const std::vector<CentralRecord>& records, bool own_consistency_check) {
        for (std::size_t i = 0; i < records.size(); ++i) every[i].dos_datetime = records[i].dos_datetime;
        data_offsets.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const EntryInfo& entry = every[i];
            unsigned char local[30];
            if (!read_at(in, records[i].local_offset, local, sizeof local) || get32(local) != 0x04034b50)
                throw DamagedError(path + ": member " + entry.name + " is damaged (no local header)");
            const std::size_t name_len = get16(local + 26), extra_len = get16(local + 28);
            data_offsets.push_back(records[i].local_offset + 30 + name_len + extra_len);
            if (!own_consistency_check) continue;
            std::string local_name(name_len, '\0');
            if (!read_at(in, records[i].local_offset + 30, reinterpret_cast<unsigned char*>(local_name.data()), name_len) ||
                local_name != entry.name || get16(local + 8) != entry.method)
                throw DamagedError(path + ": member " + entry.name + " is damaged (local header differs)");
            // With a data descriptor, a streamed writer may leave any of these zero; a value it did write must agree.
            const bool descriptor = (get16(local + 6) & 0x08) != 0;
            const std::uint64_t local_values[3] = {get32(local + 14), get32(local + 18), get32(local + 22)};
            const std::uint64_t central_values[3] = {entry.crc, entry.compressed_size, entry.size};
            for (int k = 0; k < 3; ++k) {
                const bool saturated = k > 0 && local_values[k] == 0xFFFFFFFF;  // zip64: the real value is elsewhere
                if (saturated || local_values[k] == central_values[k] || (descriptor && local_values[k] == 0)) continue;
                throw DamagedError(path + ": member " + entry.name + " is damaged (local header differs)");
            }
        }
    }

    std::string inflate_checked(const EntryInfo& entry, const std::string& packed) const {
        std::string out = unfilled(entry.size);
        if (entry.size > 0 || !packed.empty()) {
            std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
                libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
            if (!decompressor) throw std::bad_alloc();
            std::size_t produced = 0;
            switch (libdeflate_deflate_decompress(decompressor.get(), packed.data(), packed.size(), out.data(),
                                                  out.size(), &produced)) {
            case LIBDEFLATE_SUCCESS:
                if (produced != out.size()) damaged(entry, "data shorter than declared");
                break;
            case LIBDEFLATE_INSUFFICIENT_SPACE:
                damaged(entry, "data longer than declared");
            default:
                damaged(entry, "invalid deflate data");
            }
        }
        if (crc_of(out) != entry.crc) damaged(entry, "CRC mismatch");
        return out;
    }
};

namespace {

// Sorts libzip's open failures into three groups: not a zip at all, a damaged zip, and system or
// memory errors. The caller keeps ownership of the error object and releases it after the throw.
[[noreturn]] void throw_open_error(const std::string& path, zip_error_t* error, bool starts_like_zip) {
    const int code = zip_error_code_zip(error);
    const int sys = zip_error_code_system(error);
    switch (code) {
    case ZIP_ER_NOZIP:
        // A file that starts with a member header but has no end record was cut short.
        if (starts_like_zip) throw DamagedError(path + " is a damaged zip archive (no central directory, truncated?)");
        throw NotAZipError(path + " is not a zip archive");
    case ZIP_ER_MEMORY:
        throw std::bad_alloc();
    case ZIP_ER_NOENT:
        // The file was found a moment ago: libzip says this of a directory pointing outside the file.
        throw DamagedError(path + " is a damaged zip archive (central directory outside the file)");
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
        // When libzip passes on an errno, it is rethrown as std::system_error, so an I/O problem
        // is not mistaken for a damaged archive.
        if (zip_error_system_type(error) == ZIP_ET_SYS && sys != 0)
            throw std::system_error(sys, std::generic_category(), path);
        if (code == ZIP_ER_OPEN) throw NotAZipError(path + " is not a zip archive (" + libzip_text(error) + ")");
        [[fallthrough]];
    default:
        throw DamagedError(path + " is a damaged zip archive (" + libzip_text(error) + ")");
    }
}

}  // namespace

Reader::Reader(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (!S_ISREG(info.st_mode)) throw NotAZipError(path + " is not a zip archive (not a regular file)");
    // libzip would take an empty file for an empty archive.
    if (info.st_size == 0) throw NotAZipError(path + " is not a zip archive (empty file)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path);
    unsigned char magic[4] = {};
    const bool starts_like_zip = read_at(in, 0, magic, 4) && get32(magic) == 0x04034b50;

    impl_->file_size = static_cast<std::uint64_t>(info.st_size);

    zip_error_t error;
    zip_error_init(&error);
    auto open_with = [&](int flags) {
        zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
        if (source == nullptr) return;
        impl_->archive = zip_open_from_source(source, flags, &error);
        if (impl_->archive == nullptr) zip_source_free(source);
    };
    open_with(ZIP_RDONLY | ZIP_CHECKCONS);
    // libzip's consistency check refuses data-descriptor entries whose local header keeps some of the fields;
    // such archives get our own check of the local headers below instead.
    const bool own_consistency_check = impl_->archive == nullptr && zip_error_code_zip(&error) == ZIP_ER_INCONS;
    // The same check refuses a name the directory repeats, once the records themselves have passed it.
    const bool repeats_names = impl_->archive == nullptr && zip_error_code_zip(&error) == ZIP_ER_EXISTS;
    if (own_consistency_check || repeats_names) {
        zip_error_fini(&error);
        zip_error_init(&error);
        open_with(ZIP_RDONLY);
    }
    if (impl_->archive == nullptr) {
        try {
            throw_open_error(path, &error, starts_like_zip);
        } catch (...) {
            zip_error_fini(&error);
            throw;
        }
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(impl_->archive, 0);
    impl_->every.reserve(static_cast<std::size_t>(count));
    impl_->encrypted.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
            throw DamagedError(path + " is a damaged zip archive (" + zip_strerror(impl_->archive) + ")");
        EntryInfo entry;
        entry.index = index;
        entry.name = st.name;
        entry.size = st.size;
        entry.compressed_size = st.comp_size;
        entry.method = static_cast<std::uint16_t>(st.comp_method);
        entry.mtime = st.mtime;
        entry.crc = st.crc;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(impl_->archive, index, 0, &opsys, &attributes) == 0) {
            entry.opsys = opsys;
            entry.external_attributes = attributes;
        }
        impl_->encrypted.push_back((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE);
        impl_->every.push_back(std::move(entry));
    }

    const auto records = read_central_directory(in, static_cast<std::uint64_t>(info.st_size));
    bool same = records.size() == impl_->every.size();
    for (std::size_t i = 0; same && i < records.size(); ++i) same = records[i].name == impl_->every[i].name;
    if (!same && own_consistency_check)
        throw DamagedError(path + " is a damaged zip archive (unreadable central directory)");
    if (same) impl_->read_local_headers(in, records, own_consistency_check);
    impl_->keep_last_copies();
}

// Defaulted here rather than in the header because std::unique_ptr needs the complete Impl type to
// destroy it.
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

const std::vector<EntryInfo>& Reader::entries() const { return impl_->entries; }

const std::vector<RepeatedName>& Reader::repeated_names() const { return impl_->repeated; }

std::vector<std::string> Reader::names() const {
    std::vector<std::string> out;
    out.reserve(impl_->entries.size());
    for (const auto& entry : impl_->entries) out.push_back(entry.name);
    return out;
}

bool Reader::has(std::string_view name) const { return find(name) != nullptr; }

// Returns null for an unknown name. The pointer refers to the Reader's own list, which does not
// change after construction, so it is valid as long as that list lives.
const EntryInfo* Reader::find(std::string_view name) const {
    const auto it = impl_->by_name.find(name);
    return it == impl_->by_name.end() ? nullptr : &impl_->entries[it->second];
}

std::string Reader::read(std::string_view name) const {
    const EntryInfo* entry = find(name);
    if (entry == nullptr) throw std::out_of_range("no member " + std::string(name) + " in " + impl_->path);
    return read(*entry);
}

std::string Reader::read(const EntryInfo& entry) const {
    const EntryInfo& own = impl_->checked(entry);
    // Encrypted members need libzip even when they are deflated, because the bytes in the file
    // must be decrypted before they can be inflated.
    if (own.method == ZIP_CM_DEFLATE && !impl_->encrypted[own.index]) return impl_->inflate(own);
    return impl_->through_libzip(own);
}

std::string Reader::read(const EntryInfo& entry, std::uint64_t max_bytes) const {
    // The caller's limit can only tighten the Reader's own, since the smaller of the two applies.
    // The check runs on the declared size, before any data is read.
    impl_->check_sizes(impl_->checked(entry), std::min(max_bytes, impl_->max_member));
    return read(entry);
}

// Only a missing member gives nullopt; a damaged or oversized one still throws.
std::optional<std::string> Reader::read_if_present(std::string_view name) const {
    const EntryInfo* entry = find(name);
    if (entry == nullptr) return std::nullopt;
    return read(*entry);
}

// =============================================================================================
// MemberStream

struct MemberStream::Impl {
    const Reader::Impl& archive;
    EntryInfo entry;
    // Stored and deflated members are read from the file itself; any other through libzip's decoders.
    int fd = -1;
    std::uint64_t at = 0, left = 0;  // the compressed data still to read from the file
    bool inflating = false;
    z_stream zs{};
    std::vector<unsigned char> packed;
    zip_file_t* file = nullptr;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    bool ended = false;

    Impl(const Reader::Impl& of, const EntryInfo& member) : archive(of), entry(member) {}
    ~Impl() {
        stop_ahead();
        if (inflating) inflateEnd(&zs);
        if (fd >= 0) ::close(fd);
        if (file != nullptr) zip_fclose(file);
    }

    // Once damaged, every later read says so again.
    std::optional<std::string> broken;
    [[noreturn]] void damaged(const std::string& why) {
        broken = why;
        archive.damaged(entry, why);
    }
    [[noreturn]] void damaged_in_libzip() {
        zip_error_t* error = zip_file_get_error(file);
        const std::string why = zip_error_code_zip(error) == ZIP_ER_CRC ? "CRC mismatch" : libzip_text(error);
        zip_fclose(std::exchange(file, nullptr));
        damaged(why);
    }

    // Up to `size` bytes of compressed (or stored) data from the file.
    std::size_t read_file(unsigned char* out, std::size_t size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category(), archive.path);
            if (got == 0) damaged("data shorter than declared");
            done += static_cast<std::size_t>(got);
        }
        at += n;
        left -= n;
        return n;
    }

    // Pieces inflated ahead on a second thread, when asked for.
    struct Ahead {
        static constexpr std::size_t PIECE = std::size_t{256} << 10;
        static constexpr std::size_t QUEUED = 4;
        std::thread worker;
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::vector<char>> ready, spare;  // each piece sized to its data; an empty one ends the member
        std::vector<char> current;
        std::size_t current_at = 0;
        bool stopping = false, finished = false;
        std::exception_ptr failure;
    };
    std::unique_ptr<Ahead> ahead;

    void start_ahead() {
        ahead = std::make_unique<Ahead>();
        ahead->worker = std::thread([this] {
            Ahead& a = *ahead;
            try {
                for (;;) {
                    std::vector<char> piece;
                    {
                        std::lock_guard hold(a.lock);
                        if (!a.spare.empty()) piece = std::move(a.spare.front()), a.spare.pop_front();
                    }
                    piece.resize(Ahead::PIECE);
                    piece.resize(read_here(piece.data(), piece.size()));
                    const bool last = piece.empty();
                    std::unique_lock hold(a.lock);
                    a.changed.wait(hold, [&] { return a.stopping || a.ready.size() < Ahead::QUEUED; });
                    if (a.stopping) return;
                    a.ready.push_back(std::move(piece));
                    a.changed.notify_all();
                    if (last) return;
                }
            } catch (...) {
                std::lock_guard hold(a.lock);
                a.failure = std::current_exception();
                a.finished = true;
                a.changed.notify_all();
            }
        });
    }

    void stop_ahead() {
        if (!ahead) return;
        {
            std::lock_guard hold(ahead->lock);
            ahead->stopping = true;
            ahead->changed.notify_all();
        }
        ahead->worker.join();
    }

    std::size_t read(char* out, std::size_t size) {
        if (!ahead) return read_here(out, size);
        Ahead& a = *ahead;
        std::size_t n = 0;
        while (n < size) {
            if (a.current_at == a.current.size()) {
                std::unique_lock hold(a.lock);
                if (!a.current.empty()) a.spare.push_back(std::move(a.current));
                a.current.clear();
                a.current_at = 0;
                a.changed.wait(hold, [&] { return !a.ready.empty() || a.finished; });
                if (a.ready.empty()) {
                    if (n > 0) return n;
                    if (a.failure) std::rethrow_exception(a.failure);
                    return 0;
                }
                a.current = std::move(a.ready.front());
                a.ready.pop_front();
                a.changed.notify_all();
                if (a.current.empty()) {
                    a.finished = true;  // the member's end
                    return n;
                }
            }
            const std::size_t take = std::min(size - n, a.current.size() - a.current_at);
            std::memcpy(out + n, a.current.data() + a.current_at, take);
            a.current_at += take;
            n += take;
        }
        return n;
    }

    std::size_t read_here(char* out, std::size_t size) {
        if (broken) archive.damaged(entry, *broken);
        if (ended || size == 0) return 0;
        std::size_t n = 0;
        bool end = false;
        if (file != nullptr) {
            while (n < size) {
                const zip_int64_t got = zip_fread(file, out + n, size - n);
                if (got < 0) damaged_in_libzip();
                if (got == 0) {
                    end = true;
                    break;
                }
                n += static_cast<std::size_t>(got);
            }
        } else if (!inflating) {
            n = read_file(reinterpret_cast<unsigned char*>(out), size);
            end = left == 0;
        } else {
            zs.next_out = reinterpret_cast<Bytef*>(out);
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT32_MAX));
            while (zs.avail_out > 0) {
                if (zs.avail_in == 0 && left > 0) {
                    zs.avail_in = static_cast<uInt>(read_file(packed.data(), packed.size()));
                    zs.next_in = packed.data();
                }
                const int status = ::inflate(&zs, Z_NO_FLUSH);
                if (status == Z_STREAM_END) {
                    end = true;
                    break;
                }
                if (status == Z_MEM_ERROR) throw std::bad_alloc();
                // Input used up before the stream ended is as broken as bad codes.
                if ((status != Z_OK && status != Z_BUF_ERROR) || (zs.avail_in == 0 && left == 0 && status == Z_BUF_ERROR))
                    damaged("invalid deflate data");
            }
            n = static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_out) - out);
        }
        produced += n;
        if (produced > entry.size) {
            if (file != nullptr) {
                zip_fclose(std::exchange(file, nullptr));
            }
            damaged("data longer than declared");
        }
        crc = libdeflate_crc32(crc, out, n);
        if (end) {
            ended = true;
            if (file != nullptr) zip_fclose(std::exchange(file, nullptr));
            if (produced < entry.size) damaged("data shorter than declared");
            // libzip checks its own members' CRC as their data ends.
            if (fd >= 0 && crc != entry.crc) damaged("CRC mismatch");
        }
        return n;
    }
};

MemberStream::MemberStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemberStream::~MemberStream() = default;
MemberStream::MemberStream(MemberStream&&) noexcept = default;
MemberStream& MemberStream::operator=(MemberStream&&) noexcept = default;

std::size_t MemberStream::read(char* out, std::size_t size) { return impl_->read(out, size); }

void MemberStream::read_ahead() {
    // Below a few pieces a thread costs more than it hides.
    if (!impl_->ahead && impl_->file == nullptr && impl_->entry.size >= 4 * Impl::Ahead::PIECE && !impl_->ended)
        impl_->start_ahead();
}

void MemberStream::drain() {
    std::vector<char> scratch(256 * 1024);
    while (impl_->read(scratch.data(), scratch.size()) > 0) {
    }
}

namespace {

// A stream of a stored or deflated member read from the archive's file itself, not through libzip.
std::unique_ptr<MemberStream::Impl> direct_stream(const Reader::Impl& archive, const EntryInfo& own) {
    auto stream = std::make_unique<MemberStream::Impl>(archive, own);
    const std::uint64_t start = archive.data_offsets[own.index];
    if (start > archive.file_size || own.compressed_size > archive.file_size - start)
        archive.damaged(own, "data beyond the end of the archive");
    stream->fd = ::open(archive.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stream->fd < 0) throw std::system_error(errno, std::generic_category(), archive.path);
    stream->at = start;
    stream->left = own.compressed_size;
    // An empty deflated member may hold no data at all, as read() takes it.
    if (own.method == ZIP_CM_DEFLATE && (own.compressed_size > 0 || own.size > 0)) {
        if (inflateInit2(&stream->zs, -15) != Z_OK) throw std::bad_alloc();
        stream->inflating = true;
        stream->packed.resize(static_cast<std::size_t>(std::min<std::uint64_t>(own.compressed_size, 64 * 1024)) + 1);
    }
    return stream;
}

}  // namespace

MemberStream Reader::open(const EntryInfo& entry) const {
    const EntryInfo& own = impl_->checked(entry);
    impl_->check_sizes(own);
    const bool plain = own.method == ZIP_CM_STORE || own.method == ZIP_CM_DEFLATE;
    if (!plain || impl_->data_offsets.empty() || impl_->encrypted[own.index]) {
        auto stream = std::make_unique<MemberStream::Impl>(*impl_, own);
        stream->file = impl_->open_member(own, 0);
        return MemberStream(std::move(stream));
    }
    return MemberStream(direct_stream(*impl_, own));
}

std::string Reader::read_raw(const EntryInfo& entry) const { return impl_->raw(impl_->checked(entry)); }

void Reader::set_max_member_bytes(std::uint64_t bytes) { impl_->max_member = bytes; }
std::uint64_t Reader::max_member_bytes() const { return impl_->max_member; }

void Reader::verify(const std::vector<const EntryInfo*>& members) const {
    // Stored and deflated members are read from the file directly, so they can be checked side by side; libzip
    // (one handle, not shareable) decodes the others on this thread and checks their CRC at the end of the data.
    std::vector<const EntryInfo*> direct, through_libzip;
    for (const EntryInfo* member : members) {
        const EntryInfo& own = impl_->checked(*member);
        const bool plain = own.method == ZIP_CM_STORE || own.method == ZIP_CM_DEFLATE;
        (plain && !impl_->data_offsets.empty() && !impl_->encrypted[own.index] ? direct : through_libzip).push_back(&own);
    }
    // Largest first, so the longest inflate starts at once and the rest fill the other threads.
    std::sort(direct.begin(), direct.end(), [](const EntryInfo* a, const EntryInfo* b) {
        return a->compressed_size > b->compressed_size;
    });
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < direct.size();) {
            try {
                // Too large to hold beside the others: streamed, with the same checks as any read.
                if (!impl_->verify_whole(*direct[i])) MemberStream(direct_stream(*impl_, *direct[i])).drain();
            } catch (...) {
                std::lock_guard lock(failure_lock);
                if (!failure) failure = std::current_exception();
                next = direct.size();
            }
        }
    };
    const unsigned threads = std::min<unsigned>(deflate_threads(), static_cast<unsigned>(direct.size()));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
    for (const EntryInfo* entry : through_libzip) read(*entry);
}

// =============================================================================================
// Writer

struct Writer::Impl {
    std::string path;
    zip_t* archive = nullptr;
    Deflater deflater = Deflater::Automatic;
    // Created when a member first needs it and then reused for later ones, since setting up a
    // compressor is costly.
    libdeflate_compressor* compressor = nullptr;
    // Number of entries added successfully. close() uses it to recognise an empty archive, and
    // restore_kept_times() to confirm that it found the complete directory.
    std::uint64_t count = 0;
    // Entries whose stored DOS date/time must come out exactly as in their source header.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> kept_times;

    ~Impl() {
        if (archive != nullptr) zip_discard(archive);
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
    }

    [[noreturn]] void fail(const std::string& why) const { throw WriteError("cannot write " + path + ": " + why); }

    // libzip takes ownership of the source whether or not the add succeeds.
    std::uint64_t add_source(const std::string& name, zip_source_t* source) {
        if (source == nullptr) fail(name + ": " + zip_strerror(archive));
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
        // A failed add leaves the source unowned, so it is freed here; for a payload source this
        // also deletes the Payload through its free command.
        if (index < 0) {
            zip_source_free(source);
            fail(name + ": " + zip_strerror(archive));
        }
        ++count;
        return static_cast<std::uint64_t>(index);
    }

    std::uint64_t add_payload(const std::string& name, std::unique_ptr<Payload> payload) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(payload_callback, payload.get(), &error);
        zip_error_fini(&error);
        if (source == nullptr) throw std::bad_alloc();
        // Until this point the unique_ptr cleans up if creating the source fails. Releasing any
        // earlier would leak the payload, and keeping it would delete it twice.
        payload.release();  // now owned by the source
        return add_source(name, source);
    }

    void set_method(std::uint64_t index, std::int32_t method, std::uint32_t level) {
        if (zip_set_file_compression(archive, index, method, level) != 0) fail(zip_strerror(archive));
    }

    // A deflated member made the configured way.
    std::uint64_t add_deflated(const std::string& name, std::string data) {
        auto payload = std::make_unique<Payload>();
        payload->size = data.size();
        Deflater how = deflater;
        if (how == Deflater::Automatic)
            how = data.size() >= CHUNKED_FROM_BYTES && deflate_threads() > 1 ? Deflater::Chunked : Deflater::Libdeflate;
        if (how == Deflater::Libzip) {
            // The payload stays marked as plain, so libzip compresses it when the archive is
            // closed and not during this call.
            payload->bytes = std::move(data);
            const std::uint64_t index = add_payload(name, std::move(payload));
            set_method(index, ZIP_CM_DEFLATE, DEFLATE_LEVEL);  // libzip's own default level is 9, far slower
            return index;
        }
        payload->deflated = true;
        if (how == Deflater::Chunked) {
            deflate_in_chunks(data, *payload, deflate_threads());
        } else {
            // Assigns and tests in one step, so a failed allocation leaves the pointer null and
            // the next member tries again.
            if (compressor == nullptr && (compressor = libdeflate_alloc_compressor(DEFLATE_LEVEL)) == nullptr)
                throw std::bad_alloc();
            deflate_with_libdeflate(compressor, data, *payload);
        }
        // The payload keeps its compressed bytes until libzip frees it. The plain copy is no
        // longer needed, so its memory is returned before the member is added.
        std::string().swap(data);
        return add_payload(name, std::move(payload));
    }

    void keep_header(std::uint64_t index, const EntryInfo& header) {
        // The time goes in as a time_t, which libzip converts to local DOS time on writing; where
        // that alters the original fields, the entry is noted below for patching.
        if (zip_file_set_mtime(archive, index, header.mtime, 0) != 0 ||
            zip_file_set_external_attributes(archive, index, 0, header.opsys, header.external_attributes) != 0)
            fail(header.name + ": " + zip_strerror(archive));
        // The raw fields win only while they still describe the header's mtime.
        if (header.dos_datetime && dos_to_time(*header.dos_datetime) == header.mtime)
            kept_times.emplace_back(index, *header.dos_datetime);
    }

    // Puts back DOS date/times that libzip's localtime conversion changed, in both headers of each entry.
    void restore_kept_times() {
        if (kept_times.empty()) return;
        // Opening for both input and output keeps the existing contents; output alone would
        // truncate the finished archive.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!file) fail(std::strerror(errno));
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::uint64_t>(file.tellg());
        const auto records = read_central_directory(file, size);
        // The indexes in kept_times are libzip's and are used directly on this list, so the counts
        // must agree before any entry is patched.
        if (records.size() != count) fail("cannot find the central directory to restore entry times");
        for (const auto& [index, dos] : kept_times) {
            const CentralRecord& record = records[index];
            if (record.dos_datetime == dos) continue;
            // Lowest byte first, as zip stores it: the time half comes out before the date half,
            // so 0x11223344 is written as 44 33 22 11.
            const unsigned char fields[4] = {static_cast<unsigned char>(dos), static_cast<unsigned char>(dos >> 8),
                                             static_cast<unsigned char>(dos >> 16), static_cast<unsigned char>(dos >> 24)};
            unsigned char magic[4];
            // The signature confirms that the offset really leads to a local header before
            // anything there is overwritten.
            if (!read_at(file, record.local_offset, magic, 4) || get32(magic) != 0x04034b50)
                fail("cannot find the local header of " + record.name);
            // Time and date stand together in both headers, at byte 12 of the central record and
            // byte 10 of the local one, so one 4-byte write covers them.
            for (const std::uint64_t at : {record.record_offset + 12, record.local_offset + 10}) {
                file.clear();
                file.seekp(static_cast<std::streamoff>(at));
                file.write(reinterpret_cast<const char*>(fields), sizeof fields);
            }
        }
        // Flushing forces buffered writes out now, so that a full disk or similar error is seen by
        // the next test and not lost in the destructor.
        file.flush();
        if (!file) fail(std::strerror(errno));
    }
};

Writer::Writer(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    // libzip only touches the disk in close(); find an unusable destination now.
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec)) impl_->fail("is a directory");
    fs::path folder = fs::path(path).parent_path();
    // A bare file name such as "a.zip" has no parent path and means the current directory.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) impl_->fail("no such directory " + folder.string());
    // Creating a file in a directory takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) impl_->fail(std::strerror(errno));
    int code = 0;
    impl_->archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (impl_->archive == nullptr) impl_->fail(libzip_text(code));
}

// A Writer destroyed without close() discards its archive, so the members added to it are not
// written.
Writer::~Writer() = default;

// Takes effect for members added from now on; those already added keep the form they have.
void Writer::set_deflater(Deflater deflater) { impl_->deflater = deflater; }

void Writer::add(std::string_view name, std::string data) {
    const std::uint64_t index = impl_->add_deflated(std::string(name), std::move(data));
    if (zip_file_set_mtime(impl_->archive, index, std::time(nullptr), 0) != 0)
        impl_->fail(std::string(name) + ": " + zip_strerror(impl_->archive));
}

// libzip reads the copied data when this Writer is closed, so the source Reader must stay alive
// until then.
void Writer::copy_raw(const Reader& source, const EntryInfo& entry) {
    const EntryInfo& own = source.impl().checked(entry);
    // A length of -1 keeps the data compressed; any positive length would make libzip inflate it.
    zip_source_t* data = zip_source_zip(impl_->archive, source.impl().archive, own.index, ZIP_FL_COMPRESSED, 0, -1);
    const std::uint64_t index = impl_->add_source(own.name, data);
    // Other methods are taken over from the source; stored data would otherwise be deflated.
    if (own.method == ZIP_CM_STORE) impl_->set_method(index, ZIP_CM_STORE, 0);
    impl_->keep_header(index, own);
}

// Name, times and attributes come from the header, while sizes and CRC are worked out from the new
// data. Stored stays stored; any other method in the header results in a deflated member.
void Writer::add_with_header(const EntryInfo& header, std::string data) {
    std::uint64_t index = 0;
    if (header.method == ZIP_CM_STORE) {
        auto payload = std::make_unique<Payload>();
        payload->size = data.size();
        payload->bytes = std::move(data);
        index = impl_->add_payload(header.name, std::move(payload));
        impl_->set_method(index, ZIP_CM_STORE, 0);
    } else {
        index = impl_->add_deflated(header.name, std::move(data));
    }
    impl_->keep_header(index, header);
}

void Writer::close() {
    // A second call does nothing, because every path below leaves the handle null.
    if (impl_->archive == nullptr) return;
    if (impl_->count == 0) {
        // libzip deletes an archive left without entries; write the bare end record instead.
        zip_discard(impl_->archive);
        impl_->archive = nullptr;
        // Only the signature is spelled out. The other 18 bytes are zero by initialisation, which
        // means no entries, no directory and no comment.
        static constexpr char empty_archive[22] = {'P', 'K', 5, 6};
        std::ofstream out(impl_->path, std::ios::binary | std::ios::trunc);
        out.write(empty_archive, sizeof empty_archive);
        // Closing before the test brings out errors that appear only when the buffer is written.
        out.close();
        if (!out) impl_->fail(std::strerror(errno));
        return;
    }
    if (zip_close(impl_->archive) != 0) {
        // A failed zip_close() leaves the archive open, so its message is copied before the
        // discard frees it, and the handle is cleared to keep the destructor from discarding it
        // again.
        const std::string why = zip_strerror(impl_->archive);
        zip_discard(impl_->archive);
        impl_->archive = nullptr;
        impl_->fail(why);
    }
    impl_->archive = nullptr;
    // The times are patched in the finished file, so this has to come after libzip has written and
    // closed it.
    impl_->restore_kept_times();
}

}  // namespace plyv::zip
