// Redis client over hiredis: one blocking connection per client, time-outs on connect and on every command,
// a fresh connection after any failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::redis {

struct RedisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The address does not read as redis://[user:password@]host[:port][/db].
struct RedisUrlError : RedisError {
    using RedisError::RedisError;
};

// The server could not be reached, closed the connection or did not answer in time. The command may or may
// not have run; the next call connects again.
struct RedisUnavailable : RedisError {
    using RedisError::RedisError;
};

// The server answered with an error (wrong type, failing script, refused password).
struct RedisReplyError : RedisError {
    using RedisError::RedisError;
};

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::string username;  // Redis 6 access lists; empty for the default user
    std::string password;

    // host:port/db, never the password: for logs and messages.
    std::string display() const;
};

// redis://[[user]:password@]host[:port][/db]; IPv6 hosts in brackets.
Endpoint parse_url(std::string_view url);

struct Options {
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds command_timeout{1000};
    // After a failed connection or a command without answer, calls fail at once for this long instead of
    // each waiting for a time-out.
    std::chrono::milliseconds reconnect_pause{200};
};

struct Reply {
    enum class Kind { Nil, Integer, String, Status, Array };
    Kind kind = Kind::Nil;
    std::int64_t integer = 0;
    std::string text;  // String and Status
    std::vector<Reply> elements;

    bool is_nil() const { return kind == Kind::Nil; }
};

// The count after an increment and the milliseconds left before the key expires.
struct Counter {
    std::int64_t count = 0;
    std::int64_t ttl_ms = 0;
};

// Safe to share between threads: calls take turns on the one connection.
class Client {
public:
    explicit Client(Endpoint endpoint, Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Endpoint& endpoint() const { return endpoint_; }

    // Any command, arguments passed as binary-safe strings. RedisUnavailable or RedisReplyError on failure.
    Reply command(const std::vector<std::string>& args);

    // True when the server answers PING now; never throws.
    bool ping() noexcept;

    // SET with an optional expiry (PX) and only when absent (NX); false when NX found the key.
    bool set(const std::string& key, const std::string& value,
             std::optional<std::chrono::milliseconds> expiry = std::nullopt, bool only_if_absent = false);
    std::optional<std::string> get(const std::string& key);
    std::int64_t del(const std::vector<std::string>& keys);
    // Milliseconds left before the key expires; -1 without expiry, -2 when absent.
    std::int64_t pttl(const std::string& key);

    // INCR, and the window's expiry on the first increment, in one step on the server.
    Counter incr_with_expiry(const std::string& key, std::chrono::milliseconds window);

    Reply eval(const std::string& script, const std::vector<std::string>& keys, const std::vector<std::string>& args);

    // A lock held under a token of the caller's: taken only when free, released only by that token.
    bool try_lock(const std::string& key, const std::string& token, std::chrono::milliseconds ttl);
    bool unlock(const std::string& key, const std::string& token);

private:
    struct Connection;
    Reply run(const std::vector<std::string>& args);
    void connect_locked();

    Endpoint endpoint_;
    Options options_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::chrono::steady_clock::time_point retry_at_{};
    std::string last_failure_;
    bool peer_closed_ = false;  // the last failure was the server closing the connection
};

}  // namespace plyv::redis
