// ZIP adapter: listing, CRC-checked reads, damaged archives, raw copies and exact headers on output.
#include "backend/support/zip.hpp"

#include <gtest/gtest.h>

#include "support/throws.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>

#include <stdlib.h>

namespace fs = std::filesystem;
using plyv::zip::DamagedError;
using plyv::zip::EntryInfo;
using plyv::zip::NotAZipError;
using plyv::zip::Reader;
using plyv::zip::WriteError;
using plyv::zip::Writer;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes are on disk before a
// Reader opens the path. Truncating lets the test loops reuse one file name without keeping the
// tail of a longer predecessor.
void spit(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "unzip -t" inflates the members and checks their CRCs without extracting anything, which gives a
// second opinion from outside the adapter. Any status but 0 counts as failure, a machine without
// unzip included.
bool unzip_test_passes(const fs::path& path) {
    return std::system(("unzip -tqq '" + path.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// The CRC-32 that ZIP headers hold, computed here so that the adapter's checksums are compared
// with a separate calculation.
std::uint32_t crc32_of(std::string_view data) {
    // Built on the first call and kept: entry i is the byte i taken through eight shift steps,
    // with the reflected polynomial XORed in whenever a 1 bit falls out.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Packs the date in the upper 16 bits and the time in the lower 16, so that a little-endian write
// puts the time field first as ZIP headers do. 2025-01-26 10:22:44 gives 45<<9 | 1<<5 | 26 =
// 0x5A3A and 10<<11 | 22<<5 | 22 = 0x52D6, together 0x5A3A52D6. Seconds are halved, so an odd
// second is lost.
std::uint32_t dos(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
           static_cast<std::uint32_t>(hour << 11 | minute << 5 | second / 2);
}

// The result depends on the time zone in force at the call. A wall-clock time that the zone skips
// is no error: mktime moves it to one that exists.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // -1 lets mktime work out whether daylight saving applies; the zero from the initialiser would
    // claim standard time and put summer dates an hour off.
    tm.tm_isdst = -1;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::mktime(&tm);
}

// Low byte first, the byte order of ZIP headers. Bits above the lowest 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Goes from the highest byte down, so "PK\x03\x04" reads as 0x04034b50. The cast matters: a signed
// char of 0x80 or more would be sign-extended and set the bits above it. The caller must make sure
// that four bytes exist from at onwards.
std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}
// Reads four bytes and keeps two, so the field must have at least two more bytes after it. That
// holds for the header fields read below, none of which ends its record.
std::uint32_t get16(std::string_view bytes, std::size_t at) { return get32(bytes, at) & 0xFFFF; }

// A stored-only archive written byte by byte, so the DOS fields are exactly the ones asked for.
struct RawMember {
    std::string name;
    std::string data;
    // Goes unchanged into both the local and the central header, so a test can hold times that no
    // time_t conversion would produce.
    std::uint32_t dos_datetime;
    // The upper half is a Unix mode, here a regular file with permissions 644; the lower half is
    // left for DOS attributes.
    std::uint32_t external_attributes = 0100644u << 16;
};

// Two buffers grow side by side: out takes a local header and the data for each member, central
// the matching directory record. The directory and the end record follow once all offsets are
// known. Names are not checked for repeats, which the test of repeated names relies on.
std::string raw_zip(const std::vector<RawMember>& members) {
    std::string out, central;
    for (const auto& m : members) {
        // Taken before the local header is appended, so the directory record points at the
        // header's signature.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32_of(m.data);
        const auto size = static_cast<std::uint32_t>(m.data.size());
        put32(out, 0x04034b50);
        put16(out, 20), put16(out, 0), put16(out, 0);
        put32(out, m.dos_datetime);
        // Method 0 means stored, so the compressed and the uncompressed size are the same number.
        put32(out, crc), put32(out, size), put32(out, size);
        put16(out, static_cast<std::uint32_t>(m.name.size())), put16(out, 0);
        out += m.name;
        out += m.data;
        put32(central, 0x02014b50);
        // The upper byte 3 says the entry was made on Unix, which is what makes readers take the
        // upper half of the attributes as a file mode; 20 stands for ZIP version 2.0.
        put16(central, 3 << 8 | 20), put16(central, 20), put16(central, 0), put16(central, 0);
        put32(central, m.dos_datetime);
        put32(central, crc), put32(central, size), put32(central, size);
        put16(central, static_cast<std::uint32_t>(m.name.size())), put16(central, 0), put16(central, 0);
        put16(central, 0), put16(central, 0);
        put32(central, m.external_attributes);
        put32(central, offset);
        central += m.name;
    }
    // The size before central is appended is the offset where the directory starts; taken later it
    // would point past it.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size())), put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size())), put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// The DOS date/time of every entry as written in its central and its local header, read without the adapter.
struct StoredTime {
    std::string name;
    std::uint32_t central;
    std::uint32_t local;
    // Compares name, central and local time together, so one EXPECT_EQ over two vectors covers
    // member order and both headers.
    bool operator==(const StoredTime&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const StoredTime& t) {
        // Hex shows the date and time halves as four digits each. The stream goes back to decimal
        // because gtest keeps writing to it.
        return out << t.name << std::hex << " central " << t.central << " local " << t.local << std::dec;
    }
};

// Walks from the end record to the directory and from each directory record to its local header.
// It expects an intact archive: a missing end record or a wrong offset is not checked for.
std::vector<StoredTime> stored_times(const fs::path& path) {
    const std::string bytes = slurp(path);
    // The end record is the last structure in the file, so searching backwards finds it before any
    // chance match in member data.
    const std::size_t eocd = bytes.rfind("PK\x05\x06");
    std::vector<StoredTime> out;
    // Byte 16 of the end record holds the directory's offset, and byte 10 the number of entries.
    std::size_t at = get32(bytes, eocd + 16);
    for (std::uint32_t i = 0, n = get16(bytes, eocd + 10); i < n; ++i) {
        const std::size_t name_len = get16(bytes, at + 28);
        const std::size_t local = get32(bytes, at + 42);
        out.push_back({bytes.substr(at + 46, name_len), get32(bytes, at + 12), get32(bytes, local + 10)});
        // A directory record is 46 fixed bytes followed by name, extra field and comment. Leaving
        // out the last two would lose the next record in archives whose writer uses them, as the
        // real project may.
        at += 46 + name_len + get16(bytes, at + 30) + get16(bytes, at + 32);
    }
    return out;
}

// Text that compresses like a model or G-code file.
std::string sample_text(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coord(0, 250000);
    std::string out;
    // A line is at most 46 characters, so the last one overshoots size by less than the 64 spare
    // bytes and the string does not grow again.
    out.reserve(size + 64);
    char line[96];
    while (out.size() < size) {
        const int n = std::snprintf(line, sizeof line, "<vertex x=\"%d.%03d\" y=\"%d.%03d\" z=\"%d.%03d\"/>\n",
                                    coord(rng) / 1000, coord(rng) % 1000, coord(rng) / 1000, coord(rng) % 1000,
                                    coord(rng) / 1000, coord(rng) % 1000);
        out.append(line, static_cast<std::size_t>(n));
    }
    // Cuts the last line wherever size falls, which gives the exact length that tests with sizes
    // such as 3 MiB + 7 ask for.
    out.resize(size);
    return out;
}

// Fills in what a caller chooses about a member and leaves the remaining fields at EntryInfo's
// defaults. Opsys is fixed to Unix so that the mode in the upper half of attributes has a meaning.
EntryInfo header(std::string name, std::uint16_t method, std::time_t mtime, std::uint32_t attributes) {
    EntryInfo h;
    h.name = std::move(name);
    h.method = method;
    h.mtime = mtime;
    h.opsys = 3;  // Unix
    h.external_attributes = attributes;
    return h;
}

class ScopedTimezone {
public:
    // Switches the time zone of the whole process until the object goes out of scope, so no other
    // thread should be working with local times meanwhile. The old value is copied into a string
    // because setenv may invalidate the pointer that getenv gave.
    explicit ScopedTimezone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A TZ that was not set before is removed rather than set to an empty text, since an empty TZ
    // means UTC and not the system's zone. tzset makes the C library take up the change.
    ~ScopedTimezone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs this writable string and not a
        // literal. Each test gets a folder of its own, which lets tests use the same file names
        // even when run in parallel.
        std::string pattern = (fs::temp_directory_path() / "plyv-zip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name) const { return dir_ / name; }

    // Every member of `source` copied raw into `out`.
    void copy_all(const fs::path& source, const fs::path& out) {
        Reader reader(source.string());
        Writer writer(out.string());
        for (const auto& entry : reader.entries()) writer.copy_raw(reader, entry);
        writer.close();
    }

    // Same members, same bytes as stored, same headers.
    void expect_same_members(const fs::path& a, const fs::path& b) {
        Reader left(a.string()), right(b.string());
        // Must stop the helper on failure: the loop pairs entries by position and would index past
        // the end of right if it had fewer.
        ASSERT_EQ(left.names(), right.names());
        for (std::size_t i = 0; i < left.entries().size(); ++i) {
            const EntryInfo& l = left.entries()[i];
            const EntryInfo& r = right.entries()[i];
            SCOPED_TRACE(l.name);
            EXPECT_EQ(l.method, r.method);
            EXPECT_EQ(l.size, r.size);
            EXPECT_EQ(l.compressed_size, r.compressed_size);
            EXPECT_EQ(l.crc, r.crc);
            EXPECT_EQ(l.mtime, r.mtime);
            EXPECT_EQ(l.dos_datetime, r.dos_datetime);
            EXPECT_EQ(l.opsys, r.opsys);
            EXPECT_EQ(l.external_attributes, r.external_attributes);
            // Compared inside EXPECT_TRUE so that a failure prints the short note and not
            // megabytes of binary data, as EXPECT_EQ would.
            EXPECT_TRUE(left.read_raw(l) == right.read_raw(r)) << "compressed bytes differ";
            EXPECT_TRUE(left.read(l) == right.read(r)) << "contents differ";
        }
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(ZipTest, NewMembersAreDeflatedInOrderWithEveryDeflater) {
    // The mix covers a short text, a member larger than one piece, names with brackets, spaces and
    // accents, and an empty member that is still expected to be recorded as deflated.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"Metadata/project_settings.config", sample_text(40000, 1)},
        {"3D/3dmodel.model", sample_text(3 * (1 << 20) + 7, 2)},  // several 1 MiB pieces and a short one
        {"[Content_Types].xml", "<Types/>"},
        {"Metadata/empty.txt", ""},
        {"Auxiliaries/Model Pictures/\xc3\xa9t\xc3\xa9.txt", "accented name"},
    };
    for (const auto deflater : {Writer::Deflater::Automatic, Writer::Deflater::Libzip, Writer::Deflater::Libdeflate,
                                Writer::Deflater::Chunked}) {
        SCOPED_TRACE(static_cast<int>(deflater));
        const fs::path path = file("new.zip");
        // Taken before writing, so that together with the clock read after it the members' times
        // are boxed in from both sides.
        const std::time_t before = std::time(nullptr);
        {
            // The inner scope ends the Writer before the archive is examined. The path is the same
            // for each deflater, so from the second turn on an existing archive is replaced.
            Writer writer(path.string());
            writer.set_deflater(deflater);
            for (const auto& [name, data] : members) writer.add(name, data);
            writer.close();
        }
        EXPECT_TRUE(unzip_test_passes(path));
        Reader reader(path.string());
        ASSERT_EQ(reader.entries().size(), members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            const EntryInfo& entry = reader.entries()[i];
            EXPECT_EQ(entry.index, i);
            EXPECT_EQ(entry.name, members[i].first);
            EXPECT_EQ(entry.method, 8);
            EXPECT_EQ(entry.size, members[i].second.size());
            EXPECT_EQ(entry.crc, crc32_of(members[i].second));
            // DOS times have a two-second step.
            EXPECT_GE(entry.mtime, before - 2);
            EXPECT_LE(entry.mtime, std::time(nullptr) + 2);
            EXPECT_TRUE(reader.read(entry) == members[i].second);
        }
        // Shows that the data was really compressed; members merely wrapped in uncompressed
        // deflate blocks would pass the checks above.
        EXPECT_LT(reader.find("3D/3dmodel.model")->compressed_size, members[1].second.size() / 2);
    }
}

TEST_F(ZipTest, LookupByNameAndMissingMembers) {
    const fs::path path = file("a.zip");
    // b.txt comes before a.txt so that archive order can be told from sorted order in names().
    spit(path, raw_zip({{"b.txt", "bee", dos(2024, 5, 1, 12, 0, 0)}, {"a.txt", "ay", dos(2024, 5, 1, 12, 0, 0)}}));
    Reader reader(path.string());
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_TRUE(reader.has("a.txt"));
    EXPECT_EQ(reader.find("a.txt")->index, 1u);
    EXPECT_EQ(reader.read("a.txt"), "ay");
    EXPECT_EQ(reader.read_if_present("b.txt"), "bee");
    EXPECT_FALSE(reader.has("c.txt"));
    EXPECT_EQ(reader.find("c.txt"), nullptr);
    EXPECT_EQ(reader.read_if_present("c.txt"), std::nullopt);
    EXPECT_THROW(reader.read("c.txt"), std::out_of_range);
    // A copied entry with a valid name but index 7 in an archive of two members: read(entry) goes
    // by the index and must refuse it instead of reading out of range.
    EntryInfo foreign = *reader.find("a.txt");
    foreign.index = 7;
    EXPECT_THROW(reader.read(foreign), std::out_of_range);
}

TEST_F(ZipTest, HeadersAreKeptByAddWithHeaderAndCopyRaw) {
    // The seconds are even and the later offsets are whole minutes or hours, so the two-second
    // step of DOS times loses nothing and the times can be compared exactly.
    const std::time_t when = local_time(2023, 7, 14, 9, 41, 36);
    const std::string model = sample_text(200000, 3);
    const fs::path source = file("source.zip");
    {
        Writer writer(source.string());
        writer.add_with_header(header("stored.txt", 0, when, 0100755u << 16), "kept as is");
        // A folder is told twice: by mode 040755 in the upper half and by the DOS directory bit
        // 0x10 in the lower. Its name ends in a slash and it holds no data.
        writer.add_with_header(header("folder/", 0, when - 3600, 040755u << 16 | 0x10), "");
        writer.add_with_header(header("empty.txt", 0, when - 7200, 0100600u << 16), "");
        writer.add_with_header(header("3D/model.model", 8, when + 60, 0100644u << 16), model);
        writer.close();
    }
    {
        Reader reader(source.string());
        const std::vector<std::tuple<std::string, std::uint16_t, std::time_t, std::uint32_t>> expected = {
            {"stored.txt", 0, when, 0100755u << 16},
            {"folder/", 0, when - 3600, 040755u << 16 | 0x10},
            {"empty.txt", 0, when - 7200, 0100600u << 16},
            {"3D/model.model", 8, when + 60, 0100644u << 16},
        };
        ASSERT_EQ(reader.entries().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const EntryInfo& entry = reader.entries()[i];
            SCOPED_TRACE(entry.name);
            EXPECT_EQ(entry.name, std::get<0>(expected[i]));
            EXPECT_EQ(entry.method, std::get<1>(expected[i]));
            EXPECT_EQ(entry.mtime, std::get<2>(expected[i]));
            EXPECT_EQ(entry.opsys, 3);
            EXPECT_EQ(entry.external_attributes, std::get<3>(expected[i]));
        }
        EXPECT_TRUE(reader.entries()[1].is_dir());
        EXPECT_EQ(reader.read("stored.txt"), "kept as is");
        // For a stored member the raw bytes are the contents, so read_raw and read agree; for a
        // deflated one they would not.
        EXPECT_EQ(reader.read_raw(reader.entries()[0]), "kept as is");
        EXPECT_TRUE(reader.read("3D/model.model") == model);
    }

    const fs::path copy = file("copy.zip");
    copy_all(source, copy);
    EXPECT_TRUE(unzip_test_passes(copy));
    expect_same_members(source, copy);
}

TEST_F(ZipTest, ExactDosTimesSurviveDaylightSavingChanges) {
    // With an unknown zone name the C library would fall back to UTC, where no hour is skipped or
    // repeated, and the test would have nothing to show.
    if (!fs::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no time zone data";
    ScopedTimezone paris("Europe/Paris");
    std::tm gap{};
    const std::time_t gap_instant = local_time(2025, 3, 30, 2, 30, 0);
    // Confirms that the zone took effect: clocks go from 02:00 to 03:00 that night, so mktime has
    // to move 02:30 to another hour.
    ASSERT_NE(localtime_r(&gap_instant, &gap)->tm_hour, 2) << "02:30 should not exist on that night";
    // The first two times cannot make the trip through time_t and back: 02:30 in March has no
    // instant, and 02:30 in October has two. They survive only if the stored DOS fields are
    // carried over as they are.
    const std::vector<RawMember> members = {
        {"gap.txt", "02:30 does not exist that night", dos(2025, 3, 30, 2, 30, 0)},
        {"twice.txt", "02:30 happens twice that night", dos(2025, 10, 26, 2, 30, 0)},
        {"winter.txt", "ordinary", dos(2025, 1, 26, 10, 22, 44)},
        {"first-day.txt", "earliest DOS date", dos(1980, 1, 1, 0, 0, 0)},
    };
    const fs::path source = file("dst.zip");
    spit(source, raw_zip(members));
    // Read from the bytes by stored_times and not by the Reader, so a conversion that Reader and
    // Writer both get wrong would still show.
    const std::vector<StoredTime> want = stored_times(source);
    ASSERT_EQ(want.size(), members.size());

    const fs::path copy = file("copy.zip");
    copy_all(source, copy);
    EXPECT_EQ(stored_times(copy), want);
    expect_same_members(source, copy);

    const fs::path rewritten = file("rewritten.zip");
    {
        Reader reader(source.string());
        Writer writer(rewritten.string());
        // The entry is passed on unchanged while the contents are new: size and CRC have to follow
        // the new data, but the date and time must stay those of the source.
        for (const auto& entry : reader.entries()) writer.add_with_header(entry, "new contents");
        writer.close();
    }
    EXPECT_EQ(stored_times(rewritten), want);
    EXPECT_TRUE(unzip_test_passes(rewritten));

    // A header whose mtime was changed on purpose gets the new time, not the old raw fields.
    const fs::path moved = file("moved.zip");
    {
        Reader reader(source.string());
        // Entry 2 is winter.txt, an ordinary January time of 10:22:44, so ten seconds more is
        // 10:22:54 with no clock change in between.
        EntryInfo entry = reader.entries()[2];
        entry.mtime += 10;
        Writer writer(moved.string());
        writer.add_with_header(entry, "x");
        writer.close();
    }
    EXPECT_EQ(stored_times(moved)[0].central, dos(2025, 1, 26, 10, 22, 54));
}

TEST_F(ZipTest, RealProjectCopiedRawIsIdentical) {
    const fs::path fixture = fs::path(PLYV_FIXTURES_DIR) / "bambu" / "multicolor-test-coin.3mf";
    const fs::path copy = file("coin.3mf");
    copy_all(fixture, copy);
    EXPECT_TRUE(unzip_test_passes(copy));
    expect_same_members(fixture, copy);
    // expect_same_members sees both files through the adapter, while this reads the header bytes
    // directly and also covers the local headers' times.
    EXPECT_EQ(stored_times(copy), stored_times(fixture));
}

// A name the directory lists again is one member, read from its last copy as unzip and the slicers read it, where
// its first copy stands; the copies are told, and a copy of the archive holds each name once.
TEST_F(ZipTest, RepeatedNamesAreOneMemberTheirLastCopy) {
    const std::uint32_t when = dos(2025, 5, 5, 14, 52, 0);
    const fs::path source = file("repeated.zip");
    // Directory positions are a.txt at 0, 2 and 4, b.txt at 1 and 5, and c.txt at 3. The copies of
    // a.txt differ in their data and those of b.txt do not, which gives same_data both answers.
    spit(source, raw_zip({{"a.txt", "first", when},
                          {"b.txt", "same", when},
                          {"a.txt", "second", when},
                          {"c.txt", "alone", when},
                          {"a.txt", "third", when},
                          {"b.txt", "same", when}}));
    ASSERT_TRUE(unzip_test_passes(source));

    Reader reader(source.string());
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(reader.read("a.txt"), "third");
    EXPECT_EQ(reader.read(reader.entries()[0]), "third");
    // The index is the position in the archive's directory, where the last a.txt is number 4, and
    // not the place in entries(), where a.txt comes first.
    EXPECT_EQ(reader.find("a.txt")->index, 4u);
    EXPECT_EQ(reader.read("c.txt"), "alone");
    ASSERT_EQ(reader.repeated_names().size(), 2u);
    EXPECT_EQ(reader.repeated_names()[0].name, "a.txt");
    EXPECT_EQ(reader.repeated_names()[0].copies, 3u);
    EXPECT_FALSE(reader.repeated_names()[0].same_data);
    EXPECT_EQ(reader.repeated_names()[1].name, "b.txt");
    EXPECT_EQ(reader.repeated_names()[1].copies, 2u);
    EXPECT_TRUE(reader.repeated_names()[1].same_data);
    std::vector<const EntryInfo*> all;
    for (const auto& entry : reader.entries()) all.push_back(&entry);
    EXPECT_NO_THROW(reader.verify(all));

    const fs::path copy = file("copy.zip");
    copy_all(source, copy);
    EXPECT_TRUE(unzip_test_passes(copy));
    Reader copied(copy.string());
    EXPECT_EQ(copied.names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_TRUE(copied.repeated_names().empty());
    EXPECT_EQ(copied.read("a.txt"), "third");
    // Counted from the raw directory, since a Reader would fold repeats and report three names
    // even if the copy still held six.
    EXPECT_EQ(stored_times(copy).size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Damaged and foreign files

struct Spoiled {
    const char* what;
    // Edits a fresh copy of the intact archive in memory, so no case sees the damage of another.
    std::function<void(std::string& archive)> spoil;
    // OnOpen means that the Reader's constructor must throw. OnRead means that the archive must
    // open and the damage be told when a member is read.
    enum { OnOpen, OnRead } when;
    enum { NotAZip, Damaged } error;
    const char* message;  // after the path; empty when only the kind is checked
};

TEST_F(ZipTest, DamagedAndForeignFilesAreTold) {
    const std::string text = "hello hello hello, a member worth checking";
    const std::string model = sample_text(100000, 4);
    // Stored member first, deflated second, both written by the Writer.
    const fs::path good = file("good.zip");
    {
        Writer writer(good.string());
        writer.add_with_header(header("a.txt", 0, local_time(2024, 1, 1, 12, 0, 0), 0100644u << 16), text);
        writer.add("b.model", model);
        writer.close();
    }
    const std::string pristine = slurp(good);
    // The stored member's text stands in the file uncompressed, so a plain search finds its data.
    const std::size_t stored_at = pristine.find(text);
    ASSERT_NE(stored_at, std::string::npos);
    // The first local header is at offset 0; searching from 4 steps over its signature and finds
    // the second one.
    const std::size_t second_local = pristine.find("PK\x03\x04", 4);
    // A local header is 30 fixed bytes followed by the name, 7 bytes here. The case that breaks
    // the stream goes a further 100 bytes in, well inside the compressed data.
    const std::size_t deflated_at = second_local + 30 + std::string("b.model").size();
    const std::size_t second_central = pristine.rfind("PK\x01\x02");

    const std::vector<Spoiled> cases = {
        {"stored byte flipped", [&](std::string& z) { z[stored_at + 3] ^= 0x20; }, Spoiled::OnRead, Spoiled::Damaged,
         ": member a.txt is damaged (CRC mismatch)"},
        {"deflate stream broken", [&](std::string& z) { for (int i = 0; i < 64; ++i) z[deflated_at + 100 + i] ^= 0x5A; },
         Spoiled::OnRead, Spoiled::Damaged, ""},
        {"deflated member with a wrong CRC in both headers",
         [&](std::string& z) {
             // The CRC is at byte 14 of a local header and byte 16 of a directory record. Changing
             // both alike keeps the headers in agreement, so the archive opens and the mismatch
             // has to be found from the data.
             z[second_local + 14] ^= 1;
             z[second_central + 16] ^= 1;
         },
         Spoiled::OnRead, Spoiled::Damaged, ": member b.model is damaged (CRC mismatch)"},
        {"local header disagrees with the directory", [&](std::string& z) { z[second_local + 30] = 'X'; },
         Spoiled::OnOpen, Spoiled::Damaged, ""},
        {"declared size no deflate stream can reach",
         [&](std::string& z) {
             // The uncompressed size is at byte 22 of the local header and byte 24 of the
             // directory record. FF FF FF 7F reads as 2,147,483,647, while deflate expands at most
             // about 1032 times, far too little for what 100,000 bytes compress to.
             for (std::size_t at : {second_local + 22, second_central + 24}) {
                 z[at] = z[at + 1] = z[at + 2] = '\xFF';
                 z[at + 3] = '\x7F';
             }
         },
         Spoiled::OnRead, Spoiled::Damaged, ": member b.model is damaged (declared size cannot come from its compressed data)"},
        {"directory offset outside the file",
         [&](std::string& z) { for (int i = 0; i < 4; ++i) z[z.size() - 6 + i] = '\xFF'; }, Spoiled::OnOpen,
         Spoiled::Damaged, ""},
        {"truncated", [&](std::string& z) { z.resize(z.size() / 2); }, Spoiled::OnOpen, Spoiled::Damaged,
         " is a damaged zip archive (no central directory, truncated?)"},
        {"text file", [](std::string& z) { z = "just some text\nthat ends in .3mf\n"; }, Spoiled::OnOpen,
         Spoiled::NotAZip, " is not a zip archive"},
        {"empty file", [](std::string& z) { z.clear(); }, Spoiled::OnOpen, Spoiled::NotAZip,
         " is not a zip archive (empty file)"},
    };
    // Whole reads and streamed ones (in odd pieces) tell the same damage in the same words.
    for (const auto& [c, streamed] : [&] {
             // Lists each case twice, first for whole reads and then for streamed ones. The
             // returned vector lives as long as the loop over it.
             std::vector<std::pair<Spoiled, bool>> both;
             for (const auto& c : cases) both.push_back({c, false}), both.push_back({c, true});
             return both;
         }()) {
        SCOPED_TRACE(std::string(c.what) + (streamed ? ", streamed" : ""));
        std::string bytes = pristine;
        c.spoil(bytes);
        const fs::path path = file("spoiled.zip");
        spit(path, bytes);
        try {
            Reader reader(path.string());
            // Reached only when the constructor did not throw, which is wrong for a case that
            // expects the refusal on opening.
            ASSERT_EQ(c.when, Spoiled::OnRead) << "opened";
            for (const auto& entry : reader.entries()) {
                if (!streamed) {
                    reader.read(entry);
                    continue;
                }
                plyv::zip::MemberStream stream = reader.open(entry);
                // 4093 is no power of two, so the pieces end at other places than the usual buffer
                // sizes.
                char piece[4093];
                // The stream is drained to its end because a wrong CRC can't be known until the
                // last byte has been counted in.
                while (stream.read(piece, sizeof piece) > 0) {
                }
            }
            FAIL() << "read without complaint";
        } catch (const NotAZipError& e) {
            EXPECT_EQ(c.error, Spoiled::NotAZip) << e.what();
            if (*c.message) {
                EXPECT_EQ(e.what(), path.string() + c.message);
            }
        } catch (const DamagedError& e) {
            EXPECT_EQ(c.error, Spoiled::Damaged) << e.what();
            if (*c.message) {
                EXPECT_EQ(e.what(), path.string() + c.message);
            }
        }
    }
}

// Streamed writers (macOS Finder and ditto) set the data-descriptor flag and leave some local fields zero,
// keeping the others: conforming readers take such archives, and so do we; a local value that was written
// and disagrees is still damage.
TEST_F(ZipTest, StreamedLocalHeadersAreAcceptedWhileTrueDisagreementsAreNot) {
    const std::string model = sample_text(50000, 5);
    const fs::path good = file("good.zip");
    {
        Writer writer(good.string());
        writer.add("3D/3dmodel.model", model);
        writer.add("Metadata/project_settings.config", "{}");
        writer.close();
    }
    const std::string pristine = slurp(good);
    // Bit 3 of the flags at byte 6 says that sizes and CRC may follow the data; bytes 18 to 21 are
    // the compressed size. The directory keeps the true values, so a reader can still find
    // everything.
    auto streamed = [](std::string& z, std::size_t local) {
        z[local + 6] = static_cast<char>(z[local + 6] | 0x08);  // data descriptor follows the data
        for (int i = 0; i < 4; ++i) z[local + 18 + i] = 0;     // compressed size left zero
    };
    const std::size_t second_local = pristine.find("PK\x03\x04", 4);
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"compressed sizes left zero", [&](std::string& z) { streamed(z, 0); streamed(z, second_local); }, true},
        {"every local value left zero",
         [&](std::string& z) {
             streamed(z, 0);
             // Bytes 14 to 25 are the CRC, the compressed and the uncompressed size, four bytes
             // each. The first local header starts at offset 0, so the offsets within it are
             // offsets in the file.
             for (int i = 14; i < 26; ++i) z[i] = 0;
         },
         true},
        {"a written CRC that disagrees",
         [&](std::string& z) {
             streamed(z, 0);
             // With the flag set a zero CRC would be taken as not written, but this one is a real
             // value with one bit changed and so disagrees with the directory.
             z[14] ^= 1;
         },
         false},
        {"a local name that disagrees",
         [&](std::string& z) {
             streamed(z, 0);
             // Byte 30 is the first letter of the name, just after the fixed part of the header.
             // The flag excuses missing numbers, not another name.
             z[30] = 'X';
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = pristine;
        c.spoil(bytes);
        const fs::path path = file("streamed.zip");
        spit(path, bytes);
        if (!c.accepted) {
            // Opening alone must refuse: the temporary Reader is built and no member is read.
            EXPECT_REFUSAL(Reader{path.string()}, DamagedError, "zip-damaged",
                           path.string() + ": member 3D/3dmodel.model is damaged (local header differs)");
            continue;
        }
        Reader reader(path.string());
        EXPECT_EQ(reader.read("3D/3dmodel.model"), model);
        EXPECT_EQ(reader.read("Metadata/project_settings.config"), "{}");
    }
}

// Members copied without being read are checked by verify(): damage anywhere in their data is found, on several
// threads, and an intact archive passes.
TEST_F(ZipTest, VerifyFindsDamageInMembersThatAreNeverRead) {
    // The pointers refer into the reader's own entry list, so they must not outlive the reader.
    auto all = [](const Reader& reader) {
        std::vector<const EntryInfo*> out;
        for (const auto& entry : reader.entries()) out.push_back(&entry);
        return out;
    };
    const fs::path fixture = fs::path(PLYV_FIXTURES_DIR) / "bambu" / "multicolor-test-coin.3mf";
    {
        Reader intact(fixture.string());
        EXPECT_NO_THROW(intact.verify(all(intact)));
    }
    {
        Reader hostile((fs::path(PLYV_FIXTURES_DIR) / "hostile" / "passthrough_min.3mf").string());
        try {
            hostile.verify(all(hostile));
            FAIL() << "a wrong stored CRC went unnoticed";
        } catch (const DamagedError& e) {
            EXPECT_NE(std::string(e.what()).find("member Metadata/plate_1.png is damaged (CRC mismatch)"),
                      std::string::npos)
                << e.what();
        }
    }
    // A byte flipped in the middle of every compressed member of a real project, one member at a time.
    const std::string pristine = slurp(fixture);
    Reader original(fixture.string());
    // Counts the members really tested, so that the loop can't pass by having skipped them all as
    // too small.
    std::size_t checked = 0;
    for (const auto& entry : original.entries()) {
        if (entry.compressed_size < 64) continue;
        const std::string raw = original.read_raw(entry);
        // Finds the member by its compressed bytes, without trusting any offset the adapter
        // reports. Very short members were skipped above; their few bytes could well occur
        // elsewhere.
        const std::size_t at = pristine.find(raw);
        ASSERT_NE(at, std::string::npos) << entry.name;
        std::string bytes = pristine;
        bytes[at + raw.size() / 2] ^= 0x10;
        const fs::path path = file("flipped.3mf");
        spit(path, bytes);
        Reader flipped(path.string());
        // The refusal names the archive and a damaged member with what is wrong with it (a bad CRC, data cut
        // short, deflate data that does not inflate: where the flipped bit lands decides which).
        const std::string refusal = plyv::testing::code_and_message_of<DamagedError>([&] { flipped.verify(all(flipped)); });
        const std::string head = "zip-damaged: " + path.string() + ": member ";
        // Three checks frame the message: it starts with the code and the archive's path, goes on
        // to say that a member is damaged, and closes with the reason in brackets. The reason
        // itself is left open.
        EXPECT_TRUE(refusal.compare(0, head.size(), head) == 0 && refusal.find(" is damaged (", head.size()) != std::string::npos &&
                    refusal.back() == ')')
            << entry.name << ": " << refusal;
        ++checked;
    }
    EXPECT_GT(checked, 3u);

    // A member too large to check in one pass beside the others is streamed, with the same findings.
    const fs::path large = file("large.zip");
    {
        Writer writer(large.string());
        // 49 MiB of blanks make the member large once inflated, while the archive itself stays
        // small. The 4096 bytes of varied text in front give the test a place where a flipped bit
        // matters.
        writer.add("3D/Objects/large.model", sample_text(4096, 3) + std::string(std::size_t{49} << 20, ' '));
        writer.close();
    }
    {
        Reader intact(large.string());
        EXPECT_NO_THROW(intact.verify(all(intact)));
        const std::string raw = intact.read_raw(intact.entries().front());
        std::string bytes = slurp(large);
        const std::size_t at = bytes.find(raw);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 100] ^= 0x10;  // inside the varied text, before the blanks
        // Replaces the file that intact was opened on; intact is not used after this, and a new
        // Reader looks at the damaged bytes.
        spit(large, bytes);
    }
    Reader flipped(large.string());
    const std::string refusal = plyv::testing::code_and_message_of<DamagedError>([&] { flipped.verify(all(flipped)); });
    EXPECT_TRUE(refusal.find("member 3D/Objects/large.model is damaged (") != std::string::npos) << refusal;
}

// A member streamed in pieces of any size is the member read whole; the end is told once, then stays told.
TEST_F(ZipTest, StreamedMembersAreTheirWholeReads) {
    const std::string text = "stored, read straight from the file";
    const std::string model = sample_text(300000, 9);
    const fs::path path = file("streamed.zip");
    {
        // Puts the different ways of reading into one archive: a stored member, an empty one, and
        // the same text deflated once by the default choice and once by libzip.
        Writer writer(path.string());
        writer.add_with_header(header("stored.txt", 0, local_time(2024, 1, 1, 12, 0, 0), 0100644u << 16), text);
        writer.add("deflated.model", model);
        writer.add("empty.model", "");
        writer.set_deflater(Writer::Deflater::Libzip);
        writer.add("libzip.model", model);
        writer.close();
    }
    Reader reader(path.string());
    // The sizes run from a single byte to 1 MiB, which is more than the 300,000 bytes of the
    // largest member, so one call may return a member whole.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536},
                                    std::size_t{1} << 20}) {
        for (const auto& entry : reader.entries()) {
            SCOPED_TRACE(entry.name + " in pieces of " + std::to_string(piece));
            plyv::zip::MemberStream stream = reader.open(entry);
            std::string got, buffer(piece, '\0');
            for (std::size_t n; (n = stream.read(buffer.data(), piece)) > 0;) {
                // A piece smaller than asked for is allowed only if it completes the member;
                // callers may take a short read as the last one.
                EXPECT_TRUE(n == piece || got.size() + n == entry.size) << "a short piece before the end";
                got.append(buffer, 0, n);
            }
            EXPECT_EQ(got, reader.read(entry));
            EXPECT_EQ(stream.read(buffer.data(), piece), 0u);
        }
    }
    reader.set_max_member_bytes(200000);
    // The 300,000 declared bytes are over the limit, so open() itself refuses and no data is
    // handed out first. The stored member, a few dozen bytes long, still opens.
    EXPECT_THROW(reader.open(*reader.find("deflated.model")), plyv::zip::TooLargeError);
    EXPECT_NO_THROW(reader.open(*reader.find("stored.txt")));
}

// Streamed, and inflated ahead on a second thread, a large member reads the same, tells the same damage (and
// goes on telling it), and may be left half-read.
TEST_F(ZipTest, MembersReadAheadAreTheirWholeReads) {
    const std::string model = sample_text(5 << 20, 11);
    const fs::path path = file("ahead.zip");
    {
        Writer writer(path.string());
        writer.add("big.model", model);
        writer.close();
    }
    const std::string pristine = slurp(path);
    // The name first occurs in the local header, and the 9 is its length, so this is where the
    // compressed data begins.
    const std::size_t data_at = pristine.find("big.model") + 9;
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
        const char* message;  // after the path; empty: reads whole
    };
    const std::vector<Case> cases = {
        {"intact", [](std::string&) {}, ""},
        {"bytes flipped mid-stream", [&](std::string& z) { for (int i = 0; i < 64; ++i) z[data_at + z.size() / 3 + i] ^= 0x5A; },
         ": member big.model is damaged"},
        {"a wrong CRC", [&](std::string& z) {
             // With a single member the first local header and the last directory record belong
             // together. Both CRCs change alike, so opening passes and the damage is found at the
             // end of the data.
             z[pristine.find("PK\x03\x04") + 14] ^= 1;
             z[pristine.rfind("PK\x01\x02") + 16] ^= 1;
         },
         ": member big.model is damaged (CRC mismatch)"},
    };
    for (const auto& c : cases) {
        // Small and large pieces are tried with reading ahead, and the small ones again without
        // it, to show that the results and the messages do not depend on the second thread.
        for (const auto& [piece, ahead] : {std::pair{std::size_t{1000}, true}, std::pair{std::size_t{1} << 20, true},
                                           std::pair{std::size_t{1000}, false}}) {
            SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece) + (ahead ? ", read ahead" : ""));
            std::string bytes = pristine;
            c.spoil(bytes);
            const fs::path spoiled = file("ahead-spoiled.zip");
            spit(spoiled, bytes);
            Reader reader(spoiled.string());
            plyv::zip::MemberStream stream = reader.open(reader.entries().front());
            if (ahead) stream.read_ahead();
            std::string got, buffer(piece, '\0');
            try {
                for (std::size_t n; (n = stream.read(buffer.data(), piece)) > 0;) got.append(buffer, 0, n);
                // Getting here means that the stream ended normally, which is right only for the
                // intact case with its empty message.
                EXPECT_EQ(*c.message, '\0') << "read without complaint";
                EXPECT_EQ(got, model);
                EXPECT_EQ(stream.read(buffer.data(), piece), 0u);
            } catch (const DamagedError& e) {
                // rfind with position 0 tests for a prefix. Flipped bytes may fail as a bad stream
                // or as a bad CRC, so that case leaves the end of the message open.
                EXPECT_EQ(std::string(e.what()).rfind(spoiled.string() + c.message, 0), 0u) << e.what();
                EXPECT_THROW(stream.read(buffer.data(), piece), DamagedError);  // and stays damaged
            }
        }
    }
    Reader reader(path.string());
    // Declared after the reader, so it is destroyed before it, while most of the 5 MiB is still
    // unread and the second thread may be at work.
    plyv::zip::MemberStream left = reader.open(reader.entries().front());
    left.read_ahead();
    char some[100];
    EXPECT_EQ(left.read(some, sizeof some), sizeof some);  // and goes out of scope mid-member
}

// A declared size is a claim, not an allocation: the hostile 4 GB declaration of two bytes of data is damage,
// found without reserving the 4 GB, and a member over the reader's limit is refused as too large.
TEST_F(ZipTest, DeclaredSizesNeverDecideTheAllocation) {
    // Opening succeeds, because the declared size is not weighed against the data until the member
    // is read.
    Reader hostile((fs::path(PLYV_FIXTURES_DIR) / "hostile" / "declared_4gb.3mf").string());
    EXPECT_REFUSAL(hostile.read("Metadata/project_settings.config"), DamagedError, "zip-damaged",
                   (fs::path(PLYV_FIXTURES_DIR) / "hostile" / "declared_4gb.3mf").string() +
                       ": member Metadata/project_settings.config is damaged (declared size cannot come from its "
                       "compressed data)");

    const fs::path path = file("big.zip");
    const std::string data = sample_text(3 << 20, 6);
    {
        Writer writer(path.string());
        writer.add("big.txt", data);
        writer.close();
    }
    Reader reader(path.string());
    // The second argument is a limit for this call alone. The message counts in units of 2^20
    // bytes, so 3 << 20 is told as 3 MB.
    EXPECT_REFUSAL(reader.read(reader.entries()[0], 1 << 20), plyv::zip::TooLargeError, "zip-member-too-large",
                   path.string() + ": member big.txt holds 3 MB, more than the 1 MB it may hold");
    reader.set_max_member_bytes(2 << 20);
    EXPECT_REFUSAL(reader.read("big.txt"), plyv::zip::TooLargeError, "zip-member-too-large",
                   path.string() + ": member big.txt holds 3 MB, more than the 2 MB it may hold");
    // The same Reader serves on after two refusals: once the limit is above the member's 3 MB, the
    // read succeeds.
    reader.set_max_member_bytes(4 << 20);
    EXPECT_EQ(reader.read("big.txt"), data);
}

TEST_F(ZipTest, UnreadablePathsAreNotArchives) {
    // A path that doesn't exist is the system's error, while a folder exists but is no archive and
    // gets the adapter's own error.
    EXPECT_THROW(Reader(file("missing.zip").string()), std::system_error);
    EXPECT_REFUSAL(Reader(dir_.string()), NotAZipError, "zip-not-an-archive",
                   dir_.string() + " is not a zip archive (not a regular file)");
}

// ---------------------------------------------------------------------------------------------
// Writer life cycle

TEST_F(ZipTest, WriterWithoutCloseLeavesNoFile) {
    {
        Writer writer(file("dropped.zip").string());
        writer.add("a.txt", "data");
    }
    // Looks at the whole folder and not just for dropped.zip, so a temporary file left behind by
    // the Writer would fail the test too.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ZipTest, WriterWithNoMembersWritesAnEmptyArchive) {
    const fs::path path = file("empty.zip");
    Writer writer(path.string());
    writer.close();
    // An archive without members still has its end record, so it opens with an empty list, where a
    // file of zero bytes is refused as no archive.
    EXPECT_TRUE(Reader(path.string()).entries().empty());
}

TEST_F(ZipTest, WriteFailuresAreWriteErrors) {
    const fs::path nowhere = file("no-such-folder") / "out.zip";
    try {
        Writer writer(nowhere.string());
        FAIL() << "opened";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write " + nowhere.string() + ": no such directory " + nowhere.parent_path().string());
    }
    // A folder as the target is refused by the constructor, before any member could be added.
    EXPECT_THROW(Writer(dir_.string()), WriteError);

    // The folder vanishes before the archive is committed.
    fs::create_directory(file("gone"));
    const fs::path late = file("gone") / "out.zip";
    Writer writer(late.string());
    writer.add("a.txt", "data");
    // fs::remove deletes a folder only when it is empty and throws otherwise, so this step also
    // relies on the Writer having put nothing there before close().
    fs::remove(file("gone"));
    try {
        writer.close();
        FAIL() << "closed";
    } catch (const WriteError& e) {
        // Only the start is fixed, as the reason after the path may differ from one system to
        // another.
        EXPECT_EQ(std::string(e.what()).rfind("cannot write " + late.string() + ": ", 0), 0u) << e.what();
    }
}

}  // namespace
