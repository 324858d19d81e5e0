// A small blocking HTTP/1.1 client over loopback sockets, for tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plyv::testing {

// Talks HTTP/1.1 to a local port with blocking sockets and hands each answer back as a plain
// value. HttpConnection gathers received bytes in one buffer and cuts answers off its front, so
// bytes beyond one answer wait for the next read on that connection. Tests can send a whole
// request with request(), or use send_raw() and read_response() separately to control timing and
// malformed input. http_request and http_get open a connection for a single exchange.
// MultipartBody builds upload bodies: add the parts, then send finish() together with
// content_type().
struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<int> interim;  // 1xx statuses received before the final answer

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            // Names compare without regard to case, and the first match wins. The casts matter
            // because tolower is undefined for negative char values.
            if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        return std::nullopt;
    }
};

// One keep-alive connection to 127.0.0.1:port. Throws std::runtime_error on socket failures.
class HttpConnection {
public:
    // The timeout applies to each wait for incoming data, not to a whole answer, and sending has
    // no timeout of its own.
    explicit HttpConnection(std::uint16_t port, int timeout_ms = 10000) : timeout_ms_(timeout_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
        // acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
        }
    }
    ~HttpConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor and closes it in the destructor; a copy would close it a
    // second time.
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads one answer (skipping 1xx interim answers). stop_after_interim returns after the first 1xx.
    HttpResponse read_response(bool head_request = false, bool stop_after_interim = false) {
        HttpResponse response;
        // One pass per response head; interim answers go round again until a final status arrives.
        while (true) {
            std::size_t end;
            while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
            std::string head = buffer_.substr(0, end);
            // Drops the head and its four-byte blank-line ending. What stays in the buffer is the
            // start of the body or of the next answer.
            buffer_.erase(0, end + 4);
            auto lines = split_lines(head);
            if (lines.empty() || lines[0].size() < 12) throw std::runtime_error("bad status line");
            // "HTTP/1.1 " takes nine characters, so the status is the three digits at offset 9.
            // That is why the line needs at least 12.
            int status = std::stoi(lines[0].substr(9, 3));
            if (status >= 100 && status < 200) {
                response.interim.push_back(status);
                // The final answer is left unread, so the caller can send the body and then call
                // read_response again for it.
                if (stop_after_interim) {
                    response.status = status;
                    return response;
                }
                continue;
            }
            response.status = status;
            for (std::size_t i = 1; i < lines.size(); ++i) {
                auto colon = lines[i].find(':');
                if (colon == std::string::npos) continue;
                std::string value = lines[i].substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                response.headers.emplace_back(lines[i].substr(0, colon), value);
            }
            break;
        }
        // An answer to HEAD may carry the Content-Length of a body that is not sent; waiting for
        // it would run into the timeout.
        if (head_request) return response;
        if (auto length = response.header("Content-Length")) {
            std::size_t n = std::stoul(*length);
            while (buffer_.size() < n) fill();
            // Takes exactly the declared length, so a following answer already received stays in
            // the buffer.
            response.body = buffer_.substr(0, n);
            buffer_.erase(0, n);
        } else {
            // Without a Content-Length the body is whatever arrives until fill throws, on close or
            // on timeout. Chunked framing is not decoded and would appear in the body as sent.
            try {
                while (true) fill();
            } catch (const std::runtime_error&) {
            }
            response.body = std::move(buffer_);
            // A moved-from string has an unspecified value, so it is emptied explicitly before any
            // later read.
            buffer_.clear();
        }
        return response;
    }

    HttpResponse request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = {}) {
        std::string text = method + " " + target + " HTTP/1.1\r\n";
        bool has_host = false;
        for (const auto& [k, v] : headers) {
            // The comparison is case-sensitive, so a caller replacing the default host must spell
            // the name exactly "Host".
            if (k == "Host") has_host = true;
        }
        if (!has_host) text += "Host: 127.0.0.1\r\n";
        for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
        // POST and PUT state a length even with an empty body, as 0. Callers therefore leave
        // Content-Length out of their own headers, and use send_raw to declare a different size.
        if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n";
        send_raw(text + body);
        return read_response(method == "HEAD");
    }

    // True when the peer closed the connection (reads EOF within the timeout).
    bool closed_by_peer() {
        try {
            fill();
        } catch (const std::runtime_error&) {
            return true;
        }
        return false;
    }

private:
    // Waits for data and appends one chunk of at most 64 KiB, so callers loop until they have
    // enough. Timeout, socket error and close all throw the same exception type.
    void fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms_) <= 0) throw std::runtime_error("read timed out");
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A recv result of 0 means the peer closed its side in an orderly way.
        if (n <= 0) throw std::runtime_error("connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    static std::vector<std::string> split_lines(const std::string& head) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (true) {
            auto pos = head.find("\r\n", start);
            // On the last line pos is npos and the count becomes huge; substr limits it to the end
            // of the string. An empty head therefore yields one empty line, not an empty list.
            out.push_back(head.substr(start, pos - start));
            if (pos == std::string::npos) break;
            start = pos + 2;
        }
        return out;
    }

    int fd_ = -1;
    int timeout_ms_;
    // Bytes received but not yet handed out; kept between calls so that answers on a keep-alive
    // connection follow one another.
    std::string buffer_;
};

// One request on a fresh connection.
inline HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 const std::string& body = {}) {
    HttpConnection connection(port);
    return connection.request(method, target, headers, body);
}

inline HttpResponse http_get(std::uint16_t port, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(port, "GET", target, headers);
}

// A multipart/form-data body: text fields, then file parts (name, filename, bytes).
struct MultipartBody {
    // Must not occur inside any value or file content, since nothing here checks for it.
    std::string boundary = "plyvTestBoundary7MA4YWxk";
    std::string body;

    // Names and values are written as given, without escaping. Returning the object lets calls be
    // chained.
    MultipartBody& field(const std::string& name, const std::string& value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        return *this;
    }
    MultipartBody& file(const std::string& name, const std::string& filename, const std::string& bytes) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
        return *this;
    }
    // Adds the closing delimiter to a copy, so body itself stays open for more parts.
    std::string finish() const { return body + "--" + boundary + "--\r\n"; }
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};

}  // namespace plyv::testing
