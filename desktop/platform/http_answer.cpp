// Parsing raw HTTP/1.1 answers for the loopback health check.
#include "platform/http_answer.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace plyv::desktop::platform {
namespace {

// Splits a raw answer at its first blank line, lower-cases the head so that header names match in
// any case, and delimits the body by chunk sizes, else by the stated length, else by the end of
// the data. The socket reader asks http_answer_complete after each piece received and calls
// parse_http_answer once at the end. Both share the head search and the chunk decoder, so they
// agree on where a body ends.
std::string lower_head(const std::string& raw, std::size_t end) {
    std::string head = raw.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
}

std::string decode_chunked(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    // With "5\r\nhello\r\n0\r\n\r\n", pos moves from 0 to 3 past the size line, five bytes are
    // copied, and pos becomes 10, past the line break that closes the chunk. The size 0 found
    // there ends the body; whatever follows is ignored.
    for (;;) {
        const auto eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) throw PlatformError("réponse HTTP tronquée");
        const std::string size_text(body.substr(pos, eol - pos));
        char* end = nullptr;
        const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
        // strtoul stops at the first character that is no hex digit, so an extension after ";" is
        // passed over.
        if (end == size_text.c_str()) throw PlatformError("réponse HTTP mal formée");
        pos = eol + 2;
        if (size == 0) return out;
        if (pos + size > body.size()) throw PlatformError("réponse HTTP tronquée");
        out.append(body.substr(pos, size));
        pos += size + 2;
    }
}

// The leading line break ties a match to the start of a header line.
constexpr std::string_view CHUNKED = "\r\ntransfer-encoding: chunked";
constexpr std::string_view LENGTH = "\r\ncontent-length:";

}  // namespace

HttpAnswer parse_http_answer(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) throw PlatformError("réponse HTTP mal formée");
    HttpAnswer answer;
    answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    const std::string head = lower_head(raw, head_end);
    const std::string_view body = std::string_view(raw).substr(head_end + 4);
    if (head.find(CHUNKED) != std::string::npos) {
        answer.body = decode_chunked(body);
    } else if (const auto cl = head.find(LENGTH); cl != std::string::npos) {
        const auto length = std::strtoul(head.c_str() + cl + LENGTH.size(), nullptr, 10);
        if (body.size() < length) throw PlatformError("réponse HTTP tronquée");
        answer.body = std::string(body.substr(0, length));
    } else {
        answer.body = std::string(body);
    }
    return answer;
}

bool http_answer_complete(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = lower_head(raw, head_end);
    if (head.find(CHUNKED) != std::string::npos) {
        try {
            decode_chunked(std::string_view(raw).substr(head_end + 4));
            return true;
        } catch (const PlatformError&) {
            // A cut or malformed chunk both read as "not yet"; parse_http_answer reports the error
            // once the peer has closed.
            return false;
        }
    }
    if (const auto cl = head.find(LENGTH); cl != std::string::npos)
        return raw.size() - head_end - 4 >= std::strtoul(head.c_str() + cl + LENGTH.size(), nullptr, 10);
    // Without a length only the peer's close ends the body.
    return false;
}

}  // namespace plyv::desktop::platform
