#include "backend/support/redis.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>

namespace plyv::redis {

namespace {

// The microsecond part must stay below one million, so whole seconds are split off first: 1500 ms
// becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

int parse_number(std::string_view text, std::string_view url, const char* what) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so comparing end with the end of the
    // text rejects "6379x". It also accepts a minus sign, hence the test for negative values;
    // overflow shows up in ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        throw RedisUrlError("invalid " + std::string(what) + " in Redis address '" + std::string(url) + "'");
    }
    return value;
}

// Copies the whole tree, recursing into arrays, so the result stays valid after the hiredis reply
// is freed. Types without a case of their own, nil among them, become Nil.
Reply convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_STRING:
            out.kind = Reply::Kind::String;
            // The length is passed along because a value may contain zero bytes, which would end a
            // plain C string early.
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::Status;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::Array;
            for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default:
            out.kind = Reply::Kind::Nil;
    }
    return out;
}

// Increments and, when the key has no expiry yet (first hit, or a key left without one), starts the window.
constexpr const char* INCR_WITH_EXPIRY = R"lua(
local n = redis.call('INCR', KEYS[1])
local ttl = redis.call('PTTL', KEYS[1])
if ttl < 0 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
  ttl = tonumber(ARGV[1])
end
return {n, ttl}
)lua";

// Comparing and deleting must be one step on the server: with separate commands the lock could
// expire and be taken by another holder in between, and that holder's key would be deleted. A
// missing key never equals the token, so the script returns 0.
constexpr const char* UNLOCK_IF_OWNER = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)lua";

std::int64_t integer_of(const Reply& reply, const char* command) {
    if (reply.kind != Reply::Kind::Integer) throw RedisReplyError(std::string("unexpected reply to ") + command);
    return reply.integer;
}

}  // namespace

// An IPv6 host gets brackets so that its colons stay apart from the port's: "::1" is shown as
// "[::1]:6379/0".
std::string Endpoint::display() const {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(db);
}

Endpoint parse_url(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    if (url.substr(0, scheme.size()) != scheme) {
        throw RedisUrlError("Redis address must start with redis://: '" + std::string(url) + "'");
    }
    std::string_view rest = url.substr(scheme.size());
    Endpoint endpoint;

    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view{};
    // Searching from the right lets a password contain '@': in "u:p@ss@host" the host is "host"
    // and the password "p@ss".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
            endpoint.username = std::string(credentials.substr(0, colon));
            endpoint.password = std::string(credentials.substr(colon + 1));
        } else {
            // Without a colon the text is a password alone; the user name stays empty, which later
            // selects the one-argument form of AUTH.
            endpoint.password = std::string(credentials);
        }
    }
    std::string_view port_text;
    // Brackets are handled before the search for a colon, since an IPv6 address would otherwise be
    // cut at its first one.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) throw RedisUrlError("invalid host in Redis address '" + std::string(url) + "'");
        endpoint.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw RedisUrlError("invalid host in Redis address '" + std::string(url) + "'");
            port_text = after.substr(1);
            if (port_text.empty()) throw RedisUrlError("invalid port in Redis address '" + std::string(url) + "'");
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        endpoint.host = std::string(authority.substr(0, colon));
        port_text = authority.substr(colon + 1);
        // A colon with nothing after it is an error, so an empty port_text further down can only
        // mean that no port was written and the default stays.
        if (port_text.empty()) throw RedisUrlError("invalid port in Redis address '" + std::string(url) + "'");
    } else {
        endpoint.host = std::string(authority);
    }
    if (endpoint.host.empty()) throw RedisUrlError("missing host in Redis address '" + std::string(url) + "'");
    if (!port_text.empty()) {
        endpoint.port = parse_number(port_text, url, "port");
        if (endpoint.port == 0 || endpoint.port > 65535) {
            throw RedisUrlError("invalid port in Redis address '" + std::string(url) + "'");
        }
    }
    // A bare trailing slash leaves the path empty and keeps database 0.
    if (!path.empty()) endpoint.db = parse_number(path, url, "database number");
    return endpoint;
}

// Owns the hiredis context, so resetting or replacing the pointer to it also closes the socket.
struct Client::Connection {
    redisContext* context = nullptr;
    ~Connection() {
        if (context) redisFree(context);
    }
};

Client::Client(Endpoint endpoint, Options options) : endpoint_(std::move(endpoint)), options_(options) {}

// Defaulted here because destroying the unique_ptr needs the complete Connection type, which the
// header only declares.
Client::~Client() = default;

// Opens a connection and brings it to the right user and database; the caller holds the mutex.
// During the pause after a failure it throws the stored message again without touching the
// network.
void Client::connect_locked() {
    auto now = std::chrono::steady_clock::now();
    if (now < retry_at_) throw RedisUnavailable(last_failure_);
    // Always throws, so the steps after a call to it do not run, and the half-open context is
    // released as fresh goes out of scope.
    auto fail = [&](const std::string& reason) {
        connection_.reset();
        last_failure_ = "Redis at " + endpoint_.display() + " unreachable: " + reason;
        retry_at_ = std::chrono::steady_clock::now() + options_.reconnect_pause;
        throw RedisUnavailable(last_failure_);
    };
    auto fresh = std::make_unique<Connection>();
    fresh->context = redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, to_timeval(options_.connect_timeout));
    if (!fresh->context) fail("out of memory");
    if (fresh->context->err) fail(fresh->context->errstr);
    if (redisSetTimeout(fresh->context, to_timeval(options_.command_timeout)) != REDIS_OK) fail("cannot set time-out");
    // Must be in place before the handshake, because run() works on connection_.
    connection_ = std::move(fresh);

    // run() keeps the connection after an error reply, so a refused step has to drop it here;
    // otherwise the next command would run without a login or on the wrong database. Only the
    // command name goes into the message, which keeps the password out of it.
    auto handshake = [&](const std::vector<std::string>& args) {
        try {
            run(args);
        } catch (const RedisReplyError& err) {
            connection_.reset();
            throw RedisReplyError(std::string("Redis at ") + endpoint_.display() + " refused " + args[0] + ": " + err.what());
        }
    };
    // AUTH comes before SELECT, since a server that requires a password refuses other commands
    // until then.
    if (!endpoint_.password.empty()) {
        if (endpoint_.username.empty()) handshake({"AUTH", endpoint_.password});
        else handshake({"AUTH", endpoint_.username, endpoint_.password});
    }
    if (endpoint_.db != 0) handshake({"SELECT", std::to_string(endpoint_.db)});
}

// One round trip on the current connection; the caller holds the mutex.
Reply Client::run(const std::vector<std::string>& args) {
    // These arrays only point into args, which outlives the call; the explicit lengths make the
    // arguments binary-safe.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(connection_->context, static_cast<int>(args.size()), argv.data(), lengths.data()));
    if (!raw) {
        int code = connection_->context->err;
        // errno is saved at once, before later calls can overwrite it.
        int sys = errno;
        // End of file, a reset or a broken pipe means that the peer closed the connection. A
        // time-out is an I/O error with another errno, so it leaves the flag false and starts the
        // pause below.
        peer_closed_ = code == REDIS_ERR_EOF || (code == REDIS_ERR_IO && (sys == ECONNRESET || sys == EPIPE));
        // Copied before the reset, which frees the context holding the text.
        std::string reason = connection_->context->errstr;
        connection_.reset();  // a failed context cannot be used again
        last_failure_ = "Redis at " + endpoint_.display() + " unreachable: " + (reason.empty() ? "no answer" : reason);
        // A server that stopped answering is not asked again at once: callers would each wait a time-out.
        if (!peer_closed_) retry_at_ = std::chrono::steady_clock::now() + options_.reconnect_pause;
        throw RedisUnavailable(last_failure_);
    }
    // Frees the reply on each way out, including the throw for an error reply and an exception
    // during the copy.
    std::unique_ptr<redisReply, void (*)(void*)> reply(raw, freeReplyObject);
    if (reply->type == REDIS_REPLY_ERROR) throw RedisReplyError(std::string(reply->str, reply->len));
    return convert(reply.get());
}

Reply Client::command(const std::vector<std::string>& args) {
    std::lock_guard lock(mutex_);
    // A connection kept from earlier may have been closed by a restarted server: a command that found it
    // closed never ran, so it gets one more try on a fresh connection. A time-out is not retried (the command
    // may have run).
    bool reused = connection_ != nullptr;
    if (!connection_) connect_locked();
    try {
        return run(args);
    } catch (const RedisUnavailable&) {
        // Both conditions are needed: a connection opened by this very call gets no second try,
        // and neither does any failure other than a close by the peer.
        if (!reused || !peer_closed_) throw;
    }
    // run() has already dropped the old connection, so this opens a new one; a second failure goes
    // to the caller.
    connect_locked();
    return run(args);
}

// Any exception counts as no answer, so during the reconnect pause this returns false without
// contacting the server.
bool Client::ping() noexcept {
    try {
        Reply reply = command({"PING"});
        return reply.kind == Reply::Kind::Status && reply.text == "PONG";
    } catch (...) {
        return false;
    }
}

bool Client::set(const std::string& key, const std::string& value, std::optional<std::chrono::milliseconds> expiry,
                 bool only_if_absent) {
    std::vector<std::string> args{"SET", key, value};
    if (expiry) {
        args.push_back("PX");
        // Redis refuses an expiry that is not positive, so zero and negative durations are raised
        // to 1 ms.
        args.push_back(std::to_string(std::max<std::int64_t>(1, expiry->count())));
    }
    if (only_if_absent) args.push_back("NX");
    // Nil is the answer when NX found the key; a plain SET answers with a status and so gives
    // true.
    return !command(args).is_nil();
}

std::optional<std::string> Client::get(const std::string& key) {
    Reply reply = command({"GET", key});
    // Only a missing key is nullopt; a stored empty string comes back as an empty text.
    if (reply.is_nil()) return std::nullopt;
    return reply.text;
}

std::int64_t Client::del(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"DEL"};
    args.insert(args.end(), keys.begin(), keys.end());
    return integer_of(command(args), "DEL");
}

std::int64_t Client::pttl(const std::string& key) { return integer_of(command({"PTTL", key}), "PTTL"); }

Counter Client::incr_with_expiry(const std::string& key, std::chrono::milliseconds window) {
    // The window is at least 1 ms, because PEXPIRE with zero would delete the key just counted.
    // With a 60000 ms window the first call returns {1, 60000}, and later ones a higher count with
    // the time left.
    Reply reply = eval(INCR_WITH_EXPIRY, {key}, {std::to_string(std::max<std::int64_t>(1, window.count()))});
    if (reply.kind != Reply::Kind::Array || reply.elements.size() != 2) {
        throw RedisReplyError("unexpected reply to the counter script");
    }
    return {integer_of(reply.elements[0], "INCR"), integer_of(reply.elements[1], "PTTL")};
}

// The key count tells the server where KEYS ends and ARGV begins: unlock() sends EVAL, the script,
// "1", the key and the token.
Reply Client::eval(const std::string& script, const std::vector<std::string>& keys, const std::vector<std::string>& args) {
    std::vector<std::string> all{"EVAL", script, std::to_string(keys.size())};
    all.insert(all.end(), keys.begin(), keys.end());
    all.insert(all.end(), args.begin(), args.end());
    return command(all);
}

// NX and PX travel in one SET, so a lock never exists without its expiry. A second call with the
// same token also fails while the key exists.
bool Client::try_lock(const std::string& key, const std::string& token, std::chrono::milliseconds ttl) {
    return set(key, token, ttl, true);
}

bool Client::unlock(const std::string& key, const std::string& token) {
    // False means that the key has expired or now holds another token.
    return integer_of(eval(UNLOCK_IF_OWNER, {key}, {token}), "DEL") == 1;
}

}  // namespace plyv::redis
