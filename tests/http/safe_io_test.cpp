// Upload guards: file-name sanitising, the capped chunked save and the archive budget.
#include <gtest/gtest.h>

#include <cstdint>

#include "backend/service/safe_io.hpp"
#include "http/test_server.hpp"
#include "support/fixtures.hpp"
#include "support/throws.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Supplies the default for the extension check, so the tables below can pass a bare name.
std::string sanitize(const std::optional<std::string>& name, bool require_3mf = true) {
    return sanitize_upload_filename(name, require_3mf);
}

// Backslashes count as separators whatever the platform. One letter before a colon is dropped as a
// drive, so "a:b.3mf" gives "b.3mf"; in "ab:c.3mf" the colon is just a forbidden character, and
// one such character replaces the whole name with "upload.3mf".
TEST(SanitizeTest, NamesReduceToASafeBaseName) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\me\\Desktop\\model.3mf", "model.3mf"},
        {"../../x.3mf", "x.3mf"},
        {"MODEL.3MF", "MODEL.3MF"},
        {"C:model.3mf", "model.3mf"},
        {"  spaced name (2) [v1]+#@,_-.3mf  ", "spaced name (2) [v1]+#@,_-.3mf"},
        {"modèle.3mf", "upload.3mf"},
        {"a:b.3mf", "b.3mf"},  // a drive designator
        {"ab:c.3mf", "upload.3mf"},
        {"semi;colon.3mf", "upload.3mf"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize(in), out) << in;
    }
    // The explicit length of 10 keeps the NUL in the string; a plain literal would end at "mod".
    // The NUL is dropped, not answered with the fallback name.
    EXPECT_EQ(sanitize(std::string("mod\0el.3mf", 10)), "model.3mf");
    EXPECT_EQ(sanitize("dir/sub.3mf/./"), "sub.3mf");
    EXPECT_EQ(sanitize("notes.txt", false), "notes.txt");
    // Where no extension is required, the fallback name carries none either.
    EXPECT_EQ(sanitize("notes é.txt", false), "upload");
}

// The ".." check applies to the base name: "a..b.3mf" is refused while "../../x.3mf" above passes
// as "x.3mf". "folder/" still leaves a name, so it fails on the extension, whereas "/" and "C:"
// leave nothing and are invalid. In "model.3mf.zip" just the last extension counts.
TEST(SanitizeTest, RefusalsCarryTheirMessages) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "nom de fichier manquant"},
        {"", "nom de fichier manquant"},
        {" \t ", "nom de fichier manquant"},
        {"..", "nom de fichier invalide"},
        {"a..b.3mf", "nom de fichier invalide"},
        {"folder/", "fichier .3mf attendu"},
        {"/", "nom de fichier invalide"},
        {"C:", "nom de fichier invalide"},
        {"model.stl", "fichier .3mf attendu"},
        {"model.3mf.zip", "fichier .3mf attendu"},
    };
    for (const auto& [in, message] : cases) {
        try {
            sanitize(in);
            // Non-fatal, so the remaining cases still run after one is wrongly accepted.
            ADD_FAILURE() << "accepted " << in.value_or("<none>");
        } catch (const HttpError& e) {
            EXPECT_EQ(http_status(e.kind), 400);
            EXPECT_EQ(std::string(e.what()), message) << in.value_or("<none>");
        }
    }
}

// Hands out the bytes in pieces no larger than asked, and records what was asked.
class RecordingReader : public UploadReader {
public:
    // The view is taken over data_, not over the parameter, which is already moved from. This
    // relies on data_ being declared before rest_. A copied reader would keep a view into the
    // original's buffer, so pass it by reference.
    explicit RecordingReader(std::string data) : data_(std::move(data)), rest_(data_) {}
    // An empty view marks the end of the data. The returned bytes belong to the reader and stay
    // valid as long as it does.
    std::string_view read(std::size_t max_bytes) override {
        asked.push_back(max_bytes);
        auto chunk = rest_.substr(0, std::min(max_bytes, rest_.size()));
        rest_.remove_prefix(chunk.size());
        return chunk;
    }
    std::vector<std::size_t> asked;

private:
    std::string data_;
    std::string_view rest_;
};

TEST(SaveUploadTest, ExactCapIsAcceptedInMebibyteChunks) {
    testing::TempDir dir;
    std::string data(UPLOAD_CHUNK_BYTES * 2 + 5, 'x');
    RecordingReader reader(data);
    EXPECT_EQ(save_upload(reader, dir / "u.3mf", data.size()), data.size());
    EXPECT_EQ(testing::read_file(dir / "u.3mf"), data);
    // Four requests for two chunks and 5 bytes: two full reads, one that yields 5 bytes and one
    // that comes back empty. Each asks for a full chunk, however little is left under the cap.
    EXPECT_EQ(reader.asked, std::vector<std::size_t>(4, UPLOAD_CHUNK_BYTES));
}

TEST(SaveUploadTest, OneByteOverIsRefusedAndLeavesNoFile) {
    testing::TempDir dir;
    // One byte more than a chunk, with a cap of exactly one chunk: the first read fits and the
    // second goes over, so the refusal comes in the middle of the save.
    std::string data(UPLOAD_CHUNK_BYTES + 1, 'x');
    RecordingReader reader(data);
    try {
        save_upload(reader, dir / "u.3mf", data.size() - 1);
        ADD_FAILURE() << "accepted an upload over the cap";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 413);
        EXPECT_EQ(std::string(e.what()), "fichier trop volumineux");
    }
    EXPECT_FALSE(fs::exists(dir / "u.3mf"));
}

TEST(SaveUploadTest, UnwritableDestinationIsAFailedSave) {
    testing::TempDir dir;
    RecordingReader reader("abc");
    try {
        // The parent folder does not exist, so the file cannot be opened. The failure must arrive
        // as an HttpError, and just its prefix is compared.
        save_upload(reader, dir / "missing" / "u.3mf", 100);
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 400);
        EXPECT_TRUE(std::string(e.what()).starts_with("échec d'enregistrement: ")) << e.what();
    }
}

// An archive whose central directory declares the given sizes; the member data is a few bytes only.
void write_declared_zip(const fs::path& path, const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
    // Two buffers grow side by side: out takes the local headers and data, central the matching
    // directory records. The directory has to follow the last member, so it is appended after the
    // loop.
    std::string out, central;
    // ZIP numbers are little-endian: 0x04034b50 is written as 50 4b 03 04. The 32-bit helper
    // writes its low half first for the same reason.
    auto u16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xFF); s += char(v >> 8); };
    auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF); u16(s, v >> 16); };
    const std::string data = "\x03\x00";  // an empty deflate stream
    for (const auto& [name, declared] : entries) {
        // Taken before the local header is appended, because the directory record must point at
        // the start of that header.
        auto offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 8); u16(out, 0); u16(out, 0x21);
        u32(out, 0); u32(out, static_cast<std::uint32_t>(data.size())); u32(out, declared);
        u16(out, static_cast<std::uint16_t>(name.size())); u16(out, 0);
        out += name + data;
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 8);
        u16(central, 0); u16(central, 0x21); u32(central, 0); u32(central, static_cast<std::uint32_t>(data.size()));
        u32(central, declared); u16(central, static_cast<std::uint16_t>(name.size())); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0); u32(central, 0); u32(central, offset);
        central += name;
    }
    // Measured before the directory is appended, since the end record has to say where it begins.
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
    u16(out, static_cast<std::uint16_t>(entries.size())); u16(out, static_cast<std::uint16_t>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size())); u32(out, cd_offset); u16(out, 0);
    testing::write_file(path, out);
}

// Turns the outcome into a value that tests can compare; nullopt means accepted. Other exceptions
// pass through, so a bad setting is not mistaken for a refusal.
std::optional<std::pair<int, std::string>> budget_refusal(const fs::path& path) {
    try {
        assert_zip_budget(path);
        return std::nullopt;
    } catch (const HttpError& e) {
        return std::make_pair(http_status(e.kind), std::string(e.what()));
    }
}

class ZipBudgetTest : public ::testing::Test {
protected:
    // Unsets both caps so that the defaults apply, whatever the environment of the machine running
    // the tests holds.
    ZipBudgetTest() {
        env.set("MAX_ZIP_ENTRY_MB", std::nullopt);
        env.set("MAX_ZIP_TOTAL_MB", std::nullopt);
    }
    testing::ScopedEnv env;
    testing::TempDir dir;
};

TEST_F(ZipBudgetTest, EntryCapIsInclusiveAndTheMessageGivesWholeMebibytes) {
    // 268435456 is 256 × 2^20, exactly the default cap. One byte more is refused, and the message
    // rounds down, so it still says 256.
    write_declared_zip(dir / "ok.3mf", {{"3D/3dmodel.model", 268435456}});
    EXPECT_EQ(budget_refusal(dir / "ok.3mf"), std::nullopt);
    write_declared_zip(dir / "big.3mf", {{"3D/3dmodel.model", 268435457}});
    EXPECT_EQ(budget_refusal(dir / "big.3mf"),
              std::make_pair(413, std::string("entrée zip trop volumineuse (3D/3dmodel.model: 256 Mo)")));
}

TEST_F(ZipBudgetTest, TotalCapCountsEveryFileEntryButNotDirectories) {
    // Each within the 256 MiB entry cap, together over 512 MiB.
    write_declared_zip(dir / "two.3mf", {{"a.model", 256u << 20}, {"b.model", 256u << 20}, {"c.model", 1}});
    // The first two entries add up to 512 MiB, which is still allowed; the single byte of the
    // third tips the total.
    EXPECT_EQ(budget_refusal(dir / "two.3mf"),
              std::make_pair(413, std::string("archive .3mf trop volumineuse une fois décompressée")));
    // The directory entry declares 300 MiB, more than the entry cap, and is skipped by both
    // checks. The two files reach exactly 512 MiB and pass, so the total cap is inclusive too.
    write_declared_zip(dir / "dirs.3mf", {{"Metadata/", 300u << 20}, {"a.model", 256u << 20}, {"b.model", 256u << 20}, {"Metadata/sub/", 1}});
    EXPECT_EQ(budget_refusal(dir / "dirs.3mf"), std::nullopt);
}

TEST_F(ZipBudgetTest, CapsAreReadAtEveryCheck) {
    write_declared_zip(dir / "small.3mf", {{"a.model", 3u << 20}});
    EXPECT_EQ(budget_refusal(dir / "small.3mf"), std::nullopt);
    env.set("MAX_ZIP_ENTRY_MB", "2");
    EXPECT_EQ(max_zip_entry_bytes(), 2u << 20);
    EXPECT_EQ(budget_refusal(dir / "small.3mf"), std::make_pair(413, std::string("entrée zip trop volumineuse (a.model: 3 Mo)")));
    // The entry cap goes back to its default, so the refusal of the 3 MiB file can come just from
    // the 1 MiB total.
    env.set("MAX_ZIP_ENTRY_MB", std::nullopt);
    env.set("MAX_ZIP_TOTAL_MB", "1");
    EXPECT_EQ(budget_refusal(dir / "small.3mf")->first, 413);
    // A value that is not a number is a configuration error: it surfaces as invalid_argument, not
    // as a refusal of the upload.
    env.set("MAX_ZIP_TOTAL_MB", "many");
    EXPECT_THROW_MSG(assert_zip_budget(dir / "small.3mf"), std::invalid_argument, "invalid integer for MAX_ZIP_TOTAL_MB: 'many'");
}

TEST_F(ZipBudgetTest, TextFileNamedLikeAProjectIsNotAnArchive) {
    testing::write_file(dir / "notes.3mf", "just some text, not a zip at all");
    EXPECT_EQ(budget_refusal(dir / "notes.3mf"), std::make_pair(400, std::string("fichier zip/.3mf invalide")));
    // The counterpart: a real archive passes the same check, so the 400 above is due to the
    // content and not to the extension.
    testing::make_archive(dir / "real.3mf", {{"3D/3dmodel.model", "<model/>"}});
    EXPECT_EQ(budget_refusal(dir / "real.3mf"), std::nullopt);
}

}  // namespace
}  // namespace plyv::service
