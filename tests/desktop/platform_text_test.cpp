// The platform layer's portable pieces: Windows command-line quoting and reading HTTP answers.
#include "platform/http_answer.hpp"
#include "platform/windows_command_line.hpp"

#include <gtest/gtest.h>

namespace plyv::desktop::platform {
namespace {

// Backslashes are doubled only where they run into a quote. In `C:\dir with space\` the last one
// becomes two, or it would escape the closing quote, while `a\\b c` keeps its pair. In `a\"b` the
// backslash doubles and the quote gains its own, which makes three.
TEST(WindowsCommandLine, EachArgumentComesBackWhole) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    // Expected forms follow the C runtime's parsing rules (CommandLineToArgvW).
    const std::vector<Case> cases = {
        {"/VERYSILENT", "/VERYSILENT"},
        {R"(C:\Users\Ana\AppData\Local\PlyvaneU1\updates\Setup.exe)", R"(C:\Users\Ana\AppData\Local\PlyvaneU1\updates\Setup.exe)"},
        {R"(/DIR=C:\Program Files\Plyvane U1)", R"("/DIR=C:\Program Files\Plyvane U1")"},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\b c)", R"("a\\b c")"},
        {"tab\there", "\"tab\there\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    // The program path is quoted by the same rule as the arguments, and single spaces join the
    // parts.
    EXPECT_EQ(windows_command_line({R"(C:\Temp\my setup.exe)", "/NORESTART", R"(/DIR=C:\P U)"}),
              R"("C:\Temp\my setup.exe" /NORESTART "/DIR=C:\P U")");
}

TEST(HttpAnswer, BodyByLengthChunksOrClose) {
    EXPECT_EQ(parse_http_answer("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}").body, R"({"status":"ok"})");
    // Chunk sizes are hexadecimal: 4 covers `{"st` and b covers the 11 bytes after it.
    const auto chunked = parse_http_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"st\r\nb\r\natus\":\"ok\"}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.body, R"({"status":"ok"})");
    // With neither a length nor chunks, the body is whatever follows the blank line.
    const auto closed = parse_http_answer("HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nnope");
    EXPECT_EQ(closed.status, 404);
    EXPECT_EQ(closed.body, "nope");
}

TEST(HttpAnswer, CompleteOnlyWhenTheBodyIsIn) {
    EXPECT_FALSE(http_answer_complete("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n"));
    // Only 9 of the 15 announced bytes are in.
    EXPECT_FALSE(http_answer_complete("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\""));
    // Header names match in lower case too.
    EXPECT_TRUE(http_answer_complete("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"));
    // Without the closing zero-size chunk, more data may still follow.
    EXPECT_FALSE(http_answer_complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"));
    EXPECT_TRUE(http_answer_complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
}

TEST(HttpAnswer, MalformedOrCutShortIsAnError) {
    // These include a foreign protocol banner, 5 body bytes where 9 were announced, and a chunk
    // size that is not hexadecimal.
    for (const char* raw : {"", "SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"})
        EXPECT_THROW(parse_http_answer(raw), PlatformError) << raw;
}

}  // namespace
}  // namespace plyv::desktop::platform
