// Test helper: a plain HTTP server on loopback that records every request and sends one canned answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/support/text.hpp"

namespace plyv::testing {

// A background thread accepts one connection at a time, reads a whole request, stores it and sends
// back the answer set at that moment. The constructor takes a loopback port and starts the thread,
// and the destructor stops it. The test's thread and the serving thread share requests_ and
// answer_ under mutex_, while the socket and port are set before the thread exists. An answer
// therefore has to be set before the request that should receive it.
class HttpSink {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
        std::string body;

        // Pass the name in lower case, since handle() stores names that way. The first of repeated
        // headers wins, and an absent header looks the same as an empty one.
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (k == name) return v;
            return {};
        }
    };

    HttpSink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so bind() takes a free one and getsockname()
        // below reads back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        // Started last, because serve() uses fd_ at once and needs it listening.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpSink() {
        // An idle serve() sees the flag within its 50 ms poll. The join comes before the close so
        // the thread is not left polling a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    HttpSink(const HttpSink&) = delete;
    HttpSink& operator=(const HttpSink&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // The whole answer, status line and headers included.
    void answer(std::string raw) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(raw);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits, at most ten seconds, until a request to `path` has arrived.
    bool wait_for(const std::string& path) const {
        for (int i = 0; i < 500; ++i) {
            // Each round takes a fresh copy of the list, so the lock is free during the sleep.
            // Requests that came before the call count too.
            for (const auto& r : requests())
                if (r.path == path) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string data;
        char buf[65536];
        std::size_t header_end = std::string::npos;
        std::size_t length = 0;
        for (int rounds = 0; rounds < 10000; ++rounds) {
            pollfd p{client, POLLIN, 0};
            // A client silent for two seconds, closed early or failing is dropped: nothing is
            // recorded and no answer is sent.
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // Once the blank line is found the first test is false, so the length is parsed a
            // single time.
            if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = text::lower(data.substr(0, header_end));
                auto cl = lower.find("content-length:");
                // 15 is the length of "content-length:"; stoul skips the blank after it and stops
                // at the line end. Without the header the length stays 0.
                if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
            }
            // The 4 is the blank line's CRLF CRLF: headers ending at 100 with a length of 12 need
            // 116 bytes.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
        }
        if (header_end == std::string::npos) return;
        Request r;
        auto head = text::split(data.substr(0, header_end), "\r\n");
        auto request_line = text::split(head[0], " ");
        r.method = request_line[0];
        r.path = request_line.size() > 1 ? request_line[1] : "";
        for (std::size_t i = 1; i < head.size(); ++i) {
            // Splitting at the first colon keeps a port inside a Host value.
            auto colon = head[i].find(':');
            if (colon == std::string::npos) continue;
            r.headers.emplace_back(text::lower(head[i].substr(0, colon)), text::trim(head[i].substr(colon + 1)));
        }
        r.body = data.substr(header_end + 4, length);
        std::string raw;
        {
            // Recorded before the send, so a client that has its answer can already find its
            // request here. Copying the answer keeps the send outside the lock.
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(r));
            raw = answer_;
        }
        ::send(client, raw.data(), raw.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace plyv::testing
