// Request intake below RESTinio: large bodies go to a spool file as they arrive, never into memory.
//
// The connection socket (guarded_socket.hpp) reads the byte stream itself. It holds each request head
// until it is whole, then either passes the head and a small body on, or writes the body (sized or
// chunked) to a spool file with one bounded buffer and only then hands RESTinio the head, rewritten to
// an empty body and an intake token. The server looks the token up here and gives the request its spool.
// Limits on connections and uploads per client and in total, stalled senders and oversized bodies are
// answered at this level, before RESTinio or any endpoint sees the request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace plyv::service {

using IntakeHeaders = std::vector<std::pair<std::string, std::string>>;

// A request body on disk. The file goes, and the upload counts drop, when the last holder lets go.
class UploadSpool {
public:
    // on_release removes the file (it may hand that to another thread) and drops the counts.
    UploadSpool(std::filesystem::path path, std::function<void(const std::filesystem::path&)> on_release)
        : path_(std::move(path)), on_release_(std::move(on_release)) {}
    ~UploadSpool();
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::function<void(const std::filesystem::path&)> on_release_;
};

// What the intake knows about one request: its spooled body, and whether its client has gone.
struct RequestIntake {
    std::shared_ptr<UploadSpool> spool;
    std::shared_ptr<std::atomic<bool>> client_gone = std::make_shared<std::atomic<bool>>(false);
};

// The header that carries the token from the socket to the server.
inline constexpr std::string_view INTAKE_HEADER = "X-Plyv-Intake";

struct IntakeLimits {
    std::uint64_t max_body_bytes = UINT64_MAX;   // larger bodies are answered 413
    std::uint64_t spool_threshold_bytes = 64 * 1024;  // sized bodies above this (and all chunked ones) are spooled
    std::size_t max_connections_total = 1024;
    std::size_t max_connections_per_client = 64;
    std::size_t max_uploads_total = 32;
    std::size_t max_uploads_per_client = 4;
    std::chrono::milliseconds stall_timeout{30000};  // silence allowed while a body is being received
};

// Connections and uploads per client key, and the token registry. Shared by every socket of a loop and
// kept alive by the spools that still count, so it may outlive the loop. Thread-safe.
class IntakeCounters {
public:
    enum class Admission { Admitted, ClientFull, TotalFull };

    explicit IntakeCounters(std::shared_ptr<const IntakeLimits> limits) : limits_(std::move(limits)) {}
    Admission open_connection(const std::string& client);
    void close_connection(const std::string& client);
    Admission begin_upload(const std::string& client);
    void end_upload(const std::string& client);
    std::size_t uploads_in_flight() const;
    std::size_t connections_open() const;

    std::string add(std::shared_ptr<RequestIntake> intake);  // returns the token
    std::shared_ptr<RequestIntake> take(std::string_view token);
    void forget(const std::string& token);

private:
    std::shared_ptr<const IntakeLimits> limits_;
    mutable std::mutex mutex_;
    // How many of one thing (connections, uploads) each client holds, and all together.
    struct Tally {
        std::map<std::string, std::size_t, std::less<>> per_client;
        std::size_t total = 0;
        Admission admit(const std::string& client, std::size_t client_cap, std::size_t total_cap);
        void release(const std::string& client);
    };
    Tally connections_;
    Tally uploads_;
    std::map<std::string, std::shared_ptr<RequestIntake>, std::less<>> registry_;
};

// Where spooled bodies are received: an io_context with a thread of its own, and the bodies it is receiving.
// Those are closed before it goes, so that every receive ends and no descriptor outlives its io_context.
class BodyReceiver {
public:
    BodyReceiver();
    ~BodyReceiver();
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;

    asio::io_context& context() { return context_; }
    // On the receiving thread only.
    void enlist(asio::posix::stream_descriptor* body) { receiving_.insert(body); }
    void discharge(asio::posix::stream_descriptor* body) { receiving_.erase(body); }

private:
    asio::io_context context_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
    std::set<asio::posix::stream_descriptor*> receiving_;
    std::thread thread_;
};

// A connection as the loop's shutdown sees it.
class IntakeReader {
public:
    virtual ~IntakeReader() = default;
    // Drops the read RESTinio is waiting on: that handler owns the connection that owns this reader.
    virtual void drop_waiting_read() = 0;
};

// Per io_context: what the sockets of that loop share.
class IntakeService : public asio::execution_context::service {
public:
    using key_type = IntakeService;
    static inline asio::execution_context::id id;
    explicit IntakeService(asio::execution_context& context)
        : service(context), limits(std::make_shared<IntakeLimits>()), counters(std::make_shared<IntakeCounters>(limits)) {}

    std::shared_ptr<IntakeLimits> limits;
    std::shared_ptr<IntakeCounters> counters;
    std::filesystem::path spool_dir;         // empty: nothing is spooled
    std::vector<std::string> trusted_proxies;
    IntakeHeaders security_headers;          // on every early answer
    asio::thread_pool* writers = nullptr;    // removes spool files off the event loop; nullptr removes in place
    BodyReceiver* receiver = nullptr;        // receives spooled bodies off the event loop; nullptr: on the loop
    bool access_log = true;

    void enlist(IntakeReader* reader) { readers_.insert(reader); }
    void discharge(IntakeReader* reader) { readers_.erase(reader); }

private:
    // The loop is going: pending reads would otherwise keep their connections alive in a cycle.
    void shutdown() override {
        auto readers = readers_;
        for (auto* reader : readers) reader->drop_waiting_read();
    }
    std::set<IntakeReader*> readers_;  // event loop only
};

// Follows the request stream of one connection, byte by byte, as a plain state machine.
class RequestStream {
public:
    struct HeadFacts {
        std::string method;
        std::string target;
        std::optional<std::uint64_t> content_length;
        bool chunked = false;
        bool expect_continue = false;
        std::vector<std::string> forwarded_for;  // X-Forwarded-For lines in order
    };

    // After every step, bytes for RESTinio may wait in take_delivered().
    enum class Kind {
        NeedMore,      // everything consumed; read more
        HeadForSpool,  // a head whose body must be spooled: call accept_spool(token) or stop
        SpoolData,     // body bytes for the spool file in spool_data()
        SpoolDone,     // the spooled body is complete; its rewritten head is in delivered()
        TooLarge,      // the declared or received body passes the cap
        Malformed,     // a head or chunked framing that cannot be followed
    };
    struct Step {
        Kind kind = Kind::NeedMore;
        std::size_t consumed = 0;
        std::string_view spool_data;  // inside the fed bytes
    };

    explicit RequestStream(IntakeLimits limits) : limits_(limits) {}

    // Feeds bytes; the caller calls again with the bytes past `consumed` after acting on the step.
    Step feed(std::string_view data);
    // Bytes ready for RESTinio; taking them empties the store.
    std::string take_delivered() { return std::exchange(delivered_, {}); }
    bool has_delivered() const { return !delivered_.empty(); }

    const HeadFacts& head() const { return facts_; }
    // The spool of the head just reported was opened under this token.
    void accept_spool(const std::string& token);
    std::uint64_t spooled_bytes() const { return spooled_; }
    // Whether "100 Continue" is owed for the head just completed (the client waits, nothing follows).
    bool continue_owed() const { return continue_owed_; }
    // Part of a request has arrived and the rest is awaited (a head, or a spooled body).
    bool mid_request() const { return !head_.empty() || state_ != State::Head; }
    bool spooling() const { return state_ == State::SpoolSized || state_ == State::ChunkSize || state_ == State::ChunkData || state_ == State::ChunkDataEnd || state_ == State::Trailer; }
    void continue_sent() { continue_owed_ = false; }

private:
    enum class State { Head, PassBody, SpoolSized, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Off };
    Step spool_done(std::size_t consumed);
    std::string rewritten_head(const std::string& token, bool spooled) const;

    IntakeLimits limits_;
    State state_ = State::Head;
    std::string head_;
    HeadFacts facts_;
    std::string spool_token_;
    std::uint64_t left_ = 0;       // body or chunk bytes still to come
    std::uint64_t spooled_ = 0;
    std::string line_;             // chunk-size or trailer line being read
    std::string delivered_;
    bool continue_owed_ = false;
    bool earlier_bytes_ = false;   // bytes of an earlier request came first in this read
};

// Early answers written by the socket itself: JSON detail, security headers, closing the connection.
std::string early_answer(int status, std::string_view detail, const IntakeHeaders& security_headers,
                         const IntakeHeaders& extra = {});

}  // namespace plyv::service
