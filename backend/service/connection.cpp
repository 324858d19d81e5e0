// One connection from its first byte to its close: head, admission, body into memory or the spool, answer.
#include "backend/service/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "backend/service/limits.hpp"
#include "backend/service/work_area.hpp"
#include "backend/support/json.hpp"
#include "backend/support/log.hpp"
#include "backend/support/os_random.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long an early answer waits for the client to stop sending before the connection closes.
constexpr std::chrono::seconds LINGER_TIME{2};
// Room for one read of a body: Beast reads no more than the buffer's free capacity, and a buffer grown only to a
// head's size would take an upload in a few hundred reads of a few KiB, each a trip through the transport's queue.
constexpr std::size_t BODY_READ_BYTES = 64 * 1024;
// A download is written in pieces of this size; Beast's file body would write it 4 KiB at a time.
constexpr std::uint64_t DOWNLOAD_PIECE_BYTES = 64 * 1024;

// Accepts TCP connections and serves HTTP requests on them, each connection as one coroutine on
// its own strand of a shared thread pool. A request passes through head, upload admission and
// body, then goes to the transport's request handler, whose answer is posted back to the strand
// and written out. Requests turned away before that are recorded with refuse(), and run() answers
// them once, just before the close. Waits on the socket are bounded by arm() and disarm(), which
// share one timer and a generation number. The transport lists open connections by weak pointer
// under a mutex, so that shutdown() can close them before it stops the pool.
const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Request Entity Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return status < 400 ? "OK" : "Error";
    }
}

// Sixteen random bytes as 32 hex digits. It makes spool file names that do not collide when
// uploads share the directory.
std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    os_random::fill(bytes.data(), bytes.size());
    return text::to_hex(bytes.data(), bytes.size());
}

// The result of fclose is dropped here, which suits the paths that abandon an upload. serve_one
// releases the pointer and closes the file itself where a failed close must be noticed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A request body as the parser receives it: in memory while small, or written to the spool file as it arrives.
struct IntakeBody {
    struct value_type {
        // Filled only while no file is set. Its contents back request->body, so the object must
        // live as long as the request.
        std::string memory;
        std::unique_ptr<std::FILE, FileCloser> file;  // set before the body is read: its bytes go there
        // Counted in both modes, whole buffer sequences only: a put that fails midway leaves it
        // unchanged. The spool takes its size from it.
        std::uint64_t written = 0;
    };

    // Beast's body reader interface: init when the body starts, put for each run of body bytes,
    // finish at its end. It holds a reference, so the value has to stay in place until the parser
    // is done.
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // Runs after the head has been read, when open_spool has already set the file if there is
        // one. The reserve follows a length the client declared, but serve_one sends anything over
        // spool_threshold_bytes to a file, so that threshold bounds it.
        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            if (!body_.file && length) body_.memory.reserve(static_cast<std::size_t>(*length));
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            // Bytes taken so far, which Beast wants back; on a failed write it covers only the
            // buffers written in full.
            std::size_t n = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                const char* data = static_cast<const char*>(buffer.data());
                if (body_.file) {
                    if (std::fwrite(data, 1, buffer.size(), body_.file.get()) != buffer.size()) {
                        // The generic category marks a failure of our own disk; serve_one tells it
                        // from network and parser errors by that category. EIO stands in when
                        // errno was left at zero, since a zero code would read as success.
                        ec = error_code(errno ? errno : EIO, boost::system::generic_category());
                        return n;
                    }
                } else {
                    body_.memory.append(data, buffer.size());
                }
                n += buffer.size();
            }
            body_.written += n;
            ec = {};
            return n;
        }

        void finish(error_code& ec) {
            ec = {};
            // Bytes still in stdio's buffer can fail only when they are flushed. Doing it here
            // turns a full disk into an error of the last body read, which serve_one already
            // answers.
            if (body_.file && std::fflush(body_.file.get()) != 0) {
                ec = error_code(errno ? errno : EIO, boost::system::generic_category());
            }
        }

    private:
        value_type& body_;
    };
};

using Parser = http::request_parser<IntakeBody>;

// Compares with a portable condition, so the code matches whichever category reports the lack of
// space.
bool is_disk_full(const error_code& ec) { return ec == boost::system::errc::no_space_on_device; }

// What the body's receipt ended with, when it did not end well.
struct Refusal {
    int status = 0;
    std::string detail;
    IntakeHeaders extra = {};
    bool linger = true;  // false: the client is not sending any more (a stalled sender)
    std::string code = {};  // the refusal's code of data/messages.json, answered beside the detail
};

// Expects an admission that was not Admitted. ClientFull becomes 429 with the caller's wording,
// anything else 503 with a common one; both tell the client when to retry.
Refusal busy_refusal(IntakeCounters::Admission admission, std::string_view client_full_detail,
                     std::string_view client_full_code) {
    const IntakeHeaders retry{{"Retry-After", std::to_string(BUSY_RETRY_AFTER_SECONDS)}};
    if (admission == IntakeCounters::Admission::ClientFull) {
        return {429, std::string(client_full_detail), retry, true, std::string(client_full_code)};
    }
    return {503, "serveur occupé — réessayez dans quelques instants", retry, true, "server-busy"};
}

// Answers a failed spool write, flush, open or close: 507 for a full disk, 500 for any other
// cause.
Refusal write_refusal(const error_code& ec) {
    if (is_disk_full(ec)) return {507, std::string(DISK_FULL), {}, true, "disk-full"};
    return {500, "échec d'enregistrement", {}, true, "save-failed-on-server"};
}

}  // namespace

// Its state has no lock: the coroutine, the timer and the socket handlers all run on the socket's
// strand, and calls from other threads post there first. Pending handlers and the spawned
// coroutine hold shared pointers, so the object lives until the last of them is gone.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpTransport& transport, tcp::socket socket, std::uint64_t id)
        : transport_(transport),
          limits_(transport.options().limits),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          id_(id) {}

    // discharge takes the transport's mutex, so the last reference must not be dropped by code
    // that holds it.
    ~Connection() { transport_.discharge(id_); }

    std::uint64_t id() const { return id_; }
    tcp::socket::executor_type socket_executor() { return socket_.get_executor(); }
    asio::awaitable<void> run();
    // From any thread: the connection gives its place up (it is idle) or the transport stops.
    void evict() {
        // Cancelling wakes only an operation that is pending now. The flag covers the other case:
        // serve_one checks it after its reads and before it keeps the connection for another
        // request.
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->evicted_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }
    void close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // Goes further than evict: the socket is closed at once, so an answer being written is
            // cut off as well.
            self->evicted_ = true;
            error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
            self->timer_.cancel();
        });
    }

private:
    // Cancels the socket's pending operation once the time is up; a later arm or disarm voids it.
    void arm(std::chrono::steady_clock::duration after) {
        // Cleared here and not in disarm, so a caller can disarm first and still ask whether the
        // time ran out.
        timed_out_ = false;
        const std::uint64_t generation = ++timer_generation_;
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            // Cancelling a timer cannot recall a handler that is already queued. Such a handler
            // arrives without an error but with an old number: armed as 5, disarmed to 6, it sees
            // 5 != 6 and leaves the next operation alone.
            if (ec || generation != self->timer_generation_) return;
            self->timed_out_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }
    void disarm() {
        ++timer_generation_;
        timer_.cancel();
    }

    asio::awaitable<bool> serve_one();
    // The answer serve_one settled on before closing; written by answer_early. Coroutines take no temporaries
    // (GCC 12 may destroy them twice across a suspension), so it waits here.
    void refuse(Refusal refusal, std::string what) {
        refusal_ = std::move(refusal);
        refused_what_ = std::move(what);
    }
    asio::awaitable<void> answer_early();
    asio::awaitable<void> linger();
    asio::awaitable<Response> hand_over(const RequestPtr& request);
    asio::awaitable<bool> write_answer(const Request& request, Response& response, bool keep_alive);
    void watch_for_departure(std::shared_ptr<std::atomic<bool>> gone);
    // The wait itself stays on the socket; its handler finds a changed number and returns without
    // touching the flag.
    void stop_watching() { ++watch_generation_; }
    std::string peer_address() const;
    RequestPtr make_request(const Parser& parser) const;
    bool open_spool(Parser& parser, const Request& request, std::shared_ptr<UploadSpool>& spool, Refusal& refusal);
    void access_log(const Request& request, int status) const;

    HttpTransport& transport_;
    const IntakeLimits& limits_;
    // Declared before timer_, whose initializer takes its executor from this socket; that puts
    // both on the same strand.
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t id_;
    std::uint64_t timer_generation_ = 0;
    std::uint64_t watch_generation_ = 0;
    // Separates our own deadline from an eviction, since both reach the coroutine as a cancelled
    // operation.
    bool timed_out_ = false;
    bool evicted_ = false;
    // Set at most once per connection, because serve_one returns false right after refuse(), and
    // consumed by answer_early.
    std::optional<Refusal> refusal_;
    std::string refused_what_;
    beast::flat_buffer buffer_{256 * 1024};  // a head and the body bytes read with it, never more
    std::string connection_key_;
};

// Empty when the socket no longer has a peer, for example after the client reset the connection.
std::string Connection::peer_address() const {
    error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

// The whole life of a connection. One that is not admitted gets its refusal and returns early; an
// admitted one serves requests until serve_one says stop, then sends a pending refusal, closes and
// gives its place back.
asio::awaitable<void> Connection::run() {
    const std::string peer = peer_address();
    // Behind a trusted proxy every client shares the peer address: only the total applies there.
    connection_key_ = detail::is_trusted_proxy(peer, transport_.options().trusted_proxies)
                          ? "proxy " + peer + " " + std::to_string(id_)
                          : peer;
    // The counters keep the callback, and a shared pointer in it would keep the connection alive
    // through its own registration.
    std::weak_ptr<Connection> weak = shared_from_this();
    auto admission = transport_.counters().open_connection(id_, connection_key_, [weak] {
        if (auto self = weak.lock()) self->evict();
    });
    if (admission != IntakeCounters::Admission::Admitted) {
        refuse(busy_refusal(admission, "trop de connexions — réessayez dans quelques instants", "too-many-connections"), "-");
        co_await answer_early();
        co_return;
    }
    try {
        while (co_await serve_one()) {
        }
        // Written after the loop, so that each refusal inside serve_one only has to record itself
        // and return.
        if (refusal_) co_await answer_early();
    } catch (const std::exception& e) {
        log::warning("plyv", std::string("connection dropped: ") + e.what());
    }
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // A timer still waiting would hold a shared pointer to the connection until it expired.
    disarm();
    // Matches the admitted open_connection above; it is reached after an exception too, as the
    // catch falls through to here.
    transport_.counters().close_connection(id_);
}

// Copies what it needs out of the parser, so the request may outlive it. target stays as received
// while path is decoded: "/a%20b?x=1" gives path "/a b" and query_string "x=1". Without a '?',
// substr takes the whole target and the query stays empty.
RequestPtr Connection::make_request(const Parser& parser) const {
    const auto& head = parser.get();
    auto request = std::make_shared<Request>();
    request->method = std::string(head.method_string());
    request->target = std::string(head.target());
    const std::string_view target = head.target();
    const auto question = target.find('?');
    request->path = percent_decode(target.substr(0, question));
    if (question != std::string_view::npos) request->query_string = std::string(target.substr(question + 1));
    // Beast packs the version into one number: 11 is HTTP/1.1, so 11 / 10 = 1 and 11 % 10 = 1.
    // write_answer packs it again the same way.
    request->http_major = static_cast<int>(head.version() / 10);
    request->http_minor = static_cast<int>(head.version() % 10);
    for (const auto& field : head) request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request->peer = peer_address();
    return request;
}

// Declared sizes over the threshold and every chunked body go to disk, once the client may send one.
bool Connection::open_spool(Parser& parser, const Request& request, std::shared_ptr<UploadSpool>& spool,
                            Refusal& refusal) {
    const auto& options = transport_.options();
    // Without a spool directory nothing can go to disk, so a chunked body is refused here whatever
    // its real size.
    if (options.spool_dir.empty()) {
        refusal = {413, "fichier trop volumineux", {}, true, "upload-too-large"};
        return false;
    }
    // Uploads are counted by the client address found with the request's help, not by
    // connection_key_, which is built from the peer of the socket.
    const std::string client = detail::client_ip(request, options.trusted_proxies);
    auto counters = transport_.counters_;
    auto admission = counters->begin_upload(client);
    if (admission != IntakeCounters::Admission::Admitted) {
        refusal = busy_refusal(admission, "trop d'envois en cours — réessayez dans quelques instants", "too-many-uploads");
        return false;
    }
    // The name comes from the random token alone; nothing the client sent becomes part of the
    // path.
    const auto path = options.spool_dir / ("upload-" + random_token());
    // Unlinking a large file takes the file system a while: never on the transport's threads.
    auto release = [counters, client, writers = options.writers](const std::filesystem::path& file) {
        auto remove = [file] {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        };
        if (writers) asio::post(*writers, remove);
        else remove();
        counters->end_upload(client);
    };
    // From here the spool owns both the file and the upload's place in the counters. It is made
    // before the file is opened so that each later failure gives the place back by dropping it.
    spool = std::make_shared<UploadSpool>(path, std::move(release));
    std::error_code dir_error;
    std::filesystem::create_directories(options.spool_dir, dir_error);
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    if (!file) {
        refusal = write_refusal(error_code(errno, boost::system::generic_category()));
        spool.reset();
        return false;
    }
    // The parser now owns the open handle, and the body reader writes to it instead of to memory.
    parser.get().body().file.reset(file);
    return true;
}

// Reads and answers one request; false once the connection is to close.
asio::awaitable<bool> Connection::serve_one() {
    using asio::as_tuple;
    using asio::use_awaitable;
    // New for each request, while buffer_ lives on: it may already hold the first bytes of the
    // next request, read together with this one.
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
    // A declared length over the limit already fails the head read below; a chunked body shows its
    // size only as it arrives and fails in the body loop.
    parser.body_limit(limits_.max_body_bytes);

    // The head, within its time: a socket that sends nothing, or a head byte by byte, is closed.
    transport_.counters().set_idle(id_, true);
    arm(limits_.head_timeout);
    auto [head_error, head_bytes] = co_await http::async_read_header(socket_, buffer_, parser, as_tuple(use_awaitable));
    disarm();
    transport_.counters().set_idle(id_, false);
    // An eviction can land just after the head arrived, when the read itself succeeded, so the
    // flag is checked apart from the error.
    if (evicted_) co_return false;
    if (head_error) {
        if (timed_out_) {
            // Silence after a finished exchange is an idle keep-alive: it just closes.
            if (buffer_.size() > 0 || parser.got_some()) refuse({408, "envoi trop lent — délai dépassé", {}, false, "upload-too-slow"}, "-");
            co_return false;
        }
        // The client left or the read was cancelled, so nobody is waiting for an answer.
        if (head_error == http::error::end_of_stream || head_error == asio::error::eof ||
            head_error == asio::error::connection_reset || head_error == asio::error::operation_aborted) {
            co_return false;
        }
        if (head_error == http::error::body_limit) {
            refuse({413, "fichier trop volumineux", {}, true, "upload-too-large"},
                   std::string(parser.get().method_string()) + " " + std::string(parser.get().target()));
        } else {
            refuse({400, "requête invalide", {}, true, "malformed-request"}, "-");
        }
        co_return false;
    }

    RequestPtr request = make_request(parser);
    const std::string what = request->method + " " + request->target;
    // Framing other than one plain "chunked" or one length cannot be followed the way every proxy would.
    const auto& head = parser.get();
    const bool transfer_encoded = head.find(http::field::transfer_encoding) != head.end();
    if (transfer_encoded && !parser.chunked()) {
        refuse({400, "requête invalide", {}, true, "malformed-request"}, what);
        co_return false;
    }

    // The parser is already done after the head when there is no body, as with a GET or
    // "Content-Length: 0".
    const bool has_body = !parser.is_done();
    std::shared_ptr<UploadSpool> spool;
    // The comparison is strict: a body of exactly the threshold stays in memory. A chunked one
    // declares no size and goes to the spool in any case.
    if (has_body && (parser.chunked() || parser.content_length().value_or(0) > limits_.spool_threshold_bytes)) {
        Refusal refusal;
        if (!open_spool(parser, *request, spool, refusal)) {
            refuse(std::move(refusal), what);
            co_return false;
        }
    }
    // The client waits for our word before sending; bytes already there mean it did not wait.
    if (has_body && buffer_.size() == 0) {
        auto expect = head.find(http::field::expect);
        if (expect != head.end() && text::lower(std::string(expect->value())) == "100-continue") {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            arm(transport_.options().write_timeout);
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                                                      as_tuple(use_awaitable));
            disarm();
            if (ec) co_return false;
        }
    }

    // The body, each read within the stall time.
    if (!parser.is_done() && buffer_.capacity() < buffer_.size() + BODY_READ_BYTES) {
        // The cap matters because Beast's reserve raises a buffer's maximum when asked for more.
        // With 1 KiB left over this asks for 65 KiB; with 200 KiB it asks for 256 KiB, not 264.
        buffer_.reserve(std::min(buffer_.size() + BODY_READ_BYTES, buffer_.max_size()));
    }
    while (!parser.is_done()) {
        // The clock restarts with each read, so a large upload may take long as long as bytes keep
        // coming.
        arm(limits_.stall_timeout);
        auto [ec, n] = co_await http::async_read_some(socket_, buffer_, parser, as_tuple(use_awaitable));
        disarm();
        if (evicted_) co_return false;
        if (!ec) continue;
        // Has to come first: a timeout cancels the read, and its operation_aborted would otherwise
        // count as a client that left and go unanswered.
        if (timed_out_) {
            refuse({408, "envoi trop lent — délai dépassé", {}, false, "upload-too-slow"}, what);
        } else if (ec == http::error::body_limit) {
            // Only our own spool writes use the generic category: HTTP errors have Beast's own,
            // and socket errors carry the system category.
            refuse({413, "fichier trop volumineux", {}, true, "upload-too-large"}, what);
        } else if (ec.category() == boost::system::generic_category()) {
            refuse(write_refusal(ec), what);
        } else if (ec != http::error::partial_message && ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
            refuse({400, "requête invalide", {}, true, "malformed-request"}, what);
        }
        co_return false;  // a client that left takes its spool with it
    }
    buffer_.shrink_to_fit();  // an idle connection keeps no body-sized room
    // Moved out of the parser, which ends with this coroutine, into shared storage that the
    // request can hold on to.
    auto body = std::make_shared<IntakeBody::value_type>(std::move(parser.get().body()));
    if (spool) {
        // The close can be the first to report a failed write, so its result decides whether the
        // upload counts as received. release() keeps the deleter from closing the file a second
        // time.
        if (std::fclose(body->file.release()) != 0) {
            refuse(write_refusal(error_code(errno, boost::system::generic_category())), what);
            co_return false;
        }
        spool->set_size(body->written);
        request->spool = spool;
    } else {
        request->body = body->memory;
    }
    // Keeps the received bytes alive for as long as anyone holds the request.
    request->storage = body;
    const bool keep_alive = parser.keep_alive();

    // Shared and atomic because the wait's handler sets it on this strand while whoever works on
    // the request may read it from another thread.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    request->client_gone = gone;
    watch_for_departure(gone);
    Response response = co_await hand_over(request);
    stop_watching();
    const bool written = co_await write_answer(*request, response, keep_alive);
    // Called once for each request that was handed over, whether or not its answer reached the
    // client.
    transport_.handlers().finished();
    co_return written && keep_alive && !evicted_;
}

// To the event loop, and the answer back to this connection's strand.
asio::awaitable<Response> Connection::hand_over(const RequestPtr& request) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [this, request](auto handler) {
            using Handler = decltype(handler);
            // The completion handler can only be moved, while a callback may have to be copyable;
            // sharing it through this struct lets it travel in one.
            struct Pending {
                explicit Pending(Handler h) : handler(std::move(h)) {}
                Handler handler;
                std::atomic<bool> answered{false};
            };
            auto pending = std::make_shared<Pending>(std::move(handler));
            transport_.handlers().request(request, [pending](Response response) {
                // Resuming a coroutine twice is undefined, so only the first answer counts and
                // later ones are dropped.
                if (pending->answered.exchange(true)) return;
                auto executor = asio::get_associated_executor(pending->handler);
                // The answer may come on a foreign thread. Posting to the handler's executor
                // resumes the coroutine on its strand, where the connection's fields may be
                // touched.
                asio::post(executor, [pending, response = std::move(response)]() mutable {
                    std::move(pending->handler)(std::move(response));
                });
            });
        },
        asio::use_awaitable);
}

// Called before the answer is sent, so a line shows the chosen status, not that the client
// received it.
void Connection::access_log(const Request& request, int status) const {
    if (!transport_.options().access_log) return;
    // Health polls and scrapes leave no access-log lines.
    if (request.method == "GET" && (request.path == "/api/health" || request.path == "/metrics")) return;
    error_code ec;
    const auto endpoint = socket_.remote_endpoint(ec);
    const std::string peer = ec ? std::string("-") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    log::info("plyv.access", text::printf("%s - \"%s %s HTTP/%d.%d\" %d", peer.c_str(), log::printable(request.method).c_str(),
                                          log::printable(request.target).c_str(), request.http_major, request.http_minor,
                                          status));
}

// True only when the whole answer was written; on false the caller closes the connection. One
// write_timeout covers the complete answer, head and body together, and is not renewed between
// pieces of a file.
asio::awaitable<bool> Connection::write_answer(const Request& request, Response& response, bool keep_alive) {
    using asio::as_tuple;
    using asio::use_awaitable;
    const bool head_only = request.method == "HEAD";
    const unsigned version = static_cast<unsigned>(request.http_major * 10 + request.http_minor);
    std::optional<http::file_body::value_type> file;
    if (response.file) {
        file.emplace();
        error_code ec;
        file->open(response.file->string().c_str(), beast::file_mode::scan, ec);
        if (ec) {
            log::error("plyv", "cannot send file: " + ec.message());
            // Nothing has been sent yet, so the status can still change. Dropping file sends the
            // replacement down the ordinary body path.
            response = internal_error_response();
            file.reset();
        }
    }
    // The length is passed in because the message often carries no body of its own: it is empty
    // for files and HEAD. insert keeps repeated header names such as Set-Cookie, which set would
    // reduce to one.
    auto fill = [&](auto& message, std::uint64_t length) {
        message.result(static_cast<unsigned>(response.status));
        message.reason(reason_phrase(response.status));
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        message.content_length(length);
        message.keep_alive(keep_alive);
    };
    // After the file was opened, so that a failed open is logged with the status of the error
    // answer.
    access_log(request, response.status);
    arm(transport_.options().write_timeout);
    error_code ec;
    if (file && !head_only) {
        // The head, then the file piece by piece, each piece one write.
        http::response<http::empty_body> message{http::status::ok, version};
        fill(message, file->size());
        http::serializer<false, http::empty_body> serializer{message};
        // Stops the serializer after the head; the bytes that content_length promises are written
        // by the loop below.
        serializer.split(true);
        std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, serializer, as_tuple(use_awaitable));
        // No larger than the file: 150 KiB goes out as 64, 64 and 22 KiB, and an empty file needs
        // no buffer and skips the loop.
        std::vector<char> piece(static_cast<std::size_t>(std::min(file->size(), DOWNLOAD_PIECE_BYTES)));
        for (std::uint64_t left = file->size(); !ec && left > 0;) {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            const std::size_t n = file->file().read(piece.data(), wanted, ec);
            if (!ec && n == 0) ec = http::error::short_read;  // the file shrank after its size was sent
            // The head with its full length is already out, so no error answer can follow.
            // Returning false closes the connection, and the client sees a body shorter than
            // announced.
            if (ec) break;
            std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(piece.data(), n), as_tuple(use_awaitable));
            left -= n;
        }
    } else if (head_only) {
        // HEAD announces the length that GET would send but writes no body.
        const std::uint64_t length = file ? file->size() : response.body.size();
        http::response<http::empty_body> message{http::status::ok, version};
        fill(message, length);
        http::serializer<false, http::empty_body> serializer{message};
        serializer.split(true);
        std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, serializer, as_tuple(use_awaitable));
    } else {
        http::response<http::string_body> message{http::status::ok, version};
        // Taken before the body is moved into the message, since a moved-from string no longer
        // tells its size.
        const std::uint64_t length = response.body.size();
        message.body() = std::move(response.body);
        fill(message, length);
        std::tie(ec, std::ignore) = co_await http::async_write(socket_, message, as_tuple(use_awaitable));
    }
    disarm();
    co_return !ec;
}

// Closing a socket with unread bytes resets the connection, and the client would lose the early answer while it
// is still sending its body. So the rest of the body is read and dropped, for a bounded time.
asio::awaitable<void> Connection::linger() {
    const auto until = std::chrono::steady_clock::now() + LINGER_TIME;
    std::array<char, 64 * 1024> scratch{};
    while (!evicted_) {
        // Each read gets only what remains of the common deadline, so a client that keeps sending
        // cannot extend it: after 1.5 s of the 2 s, the next wait lasts 0.5 s.
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        arm(left);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        disarm();
        if (ec) break;
    }
}

// Needs refusal_ to be set. It always announces the close, because the rest of the request was not
// read and the next one could not be found in the stream.
asio::awaitable<void> Connection::answer_early() {
    const Refusal refusal = std::move(*refusal_);
    refusal_.reset();
    const std::string& what = refused_what_;
    json::Value body = json::Value::object();
    body["detail"] = refusal.detail;
    body["code"] = refusal.code;
    http::response<http::string_body> message{static_cast<http::status>(refusal.status), 11};
    message.reason(reason_phrase(refusal.status));
    message.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : transport_.options().security_headers) message.insert(name, value);
    for (const auto& [name, value] : refusal.extra) message.insert(name, value);
    message.body() = json::write_compact(body);
    message.prepare_payload();
    message.keep_alive(false);
    arm(transport_.options().write_timeout);
    // The result is ignored: the connection closes either way, and the refusal is logged even if
    // the client has left.
    co_await http::async_write(socket_, message, asio::as_tuple(asio::use_awaitable));
    disarm();
    error_code ignored;
    // Closes only our sending side, which tells the client the answer is complete, while linger
    // can still read what it sends.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const std::string shown = log::printable(what);
    log::info("plyv", shown + " -> " + std::to_string(refusal.status) + " (refused on arrival: " + refusal.detail + ")");
    if (transport_.options().access_log) {
        log::info("plyv.access", peer_address() + " - \"" + shown + "\" " + std::to_string(refusal.status));
    }
    if (refusal.linger) co_await linger();
}

// Readable with nothing to read is the peer's close; bytes mean a next request, and it stays.
void Connection::watch_for_departure(std::shared_ptr<std::atomic<bool>> gone) {
    const std::uint64_t generation = ++watch_generation_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone, generation](const error_code& ec) {
        if (ec || generation != self->watch_generation_ || !self->socket_.is_open()) return;
        char byte = 0;
        // MSG_PEEK leaves the byte in the socket for the next head read, and MSG_DONTWAIT keeps a
        // false wake from blocking a pool thread.
        const auto n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A wake with nothing readable (readiness left from the body's last read) watches on.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_departure(gone);
        if (n <= 0) gone->store(true);
    });
}

// The parameter is already moved from when the later members are built, so they read options_. A
// thread count of 0 becomes 1, as a pool without threads would run nothing.
HttpTransport::HttpTransport(TransportOptions options, TransportHandlers handlers)
    : options_(std::move(options)),
      handlers_(std::move(handlers)),
      counters_(std::make_shared<IntakeCounters>(options_.limits)),
      pool_(std::max<std::size_t>(1, options_.threads)) {}

// The accept handlers hold a plain this pointer, so shutdown must first have joined the pool. The
// acceptor is then released while the pool it refers to still exists.
HttpTransport::~HttpTransport() {
    shutdown();
    acceptor_.reset();
}

// Binds, listens and returns the real port, which differs from the configured one when that is 0
// and the system picks. The host must be a numeric address or "localhost"; a bad address or a
// failed bind throws.
std::uint16_t HttpTransport::open() {
    auto resolved = asio::ip::make_address(options_.host == "localhost" ? "127.0.0.1" : options_.host);
    tcp::endpoint endpoint(resolved, options_.port);
    acceptor_ = std::make_unique<tcp::acceptor>(asio::make_strand(pool_));
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen(asio::socket_base::max_listen_connections);
    const auto port = acceptor_->local_endpoint().port();
    // Starts the loop on the acceptor's strand, where close_acceptor also posts, so accepting and
    // closing do not overlap.
    asio::post(acceptor_->get_executor(), [this] { accept(); });
    return port;
}

// Takes one connection and then calls itself again, also after an error, until the acceptor is
// closed. Each socket gets a strand of its own, so connections run in parallel but each one is
// serial.
void HttpTransport::accept() {
    acceptor_->async_accept(asio::make_strand(pool_), [this](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
        if (!ec) {
            error_code ignored;
            // Small answers would otherwise wait for the peer's delayed ACK.
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(*this, std::move(socket), next_id_.fetch_add(1));
            // Listed before its coroutine starts, so a shutdown that comes in between still finds
            // it.
            enlist(connection);
            // The lambda holds the shared pointer for as long as the coroutine runs; run() itself
            // works through this and would not keep the object alive.
            asio::co_spawn(connection->socket_executor(), [connection]() { return connection->run(); }, asio::detached);
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
            log::warning("plyv", "cannot accept a connection: " + ec.message());
        }
        accept();
    });
}

void HttpTransport::close_acceptor() {
    if (!acceptor_) return;
    asio::post(acceptor_->get_executor(), [this] {
        error_code ignored;
        acceptor_->close(ignored);
    });
}

void HttpTransport::enlist(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    open_[connection->id()] = connection;
    // A connection accepted while shutdown runs may miss the list taken there, so it is closed
    // here. close only posts, which is harmless under the lock.
    if (stopped_) connection->close();
}

void HttpTransport::discharge(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    open_.erase(id);
}

// Does its work once; later calls, such as the destructor's, return at the flag. It joins the
// pool, so it must not be called from one of the pool's threads.
void HttpTransport::shutdown() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [id, weak] : open_) {
            // The pointer moves to a list that outlives the lock. Were the last reference dropped
            // inside this block, the destructor's discharge would wait for the mutex already held
            // here.
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    close_acceptor();
    for (auto& connection : open) connection->close();
    open.clear();
    // Connections waiting on the event loop's answer never get it now: their handlers go with the pool.
    pool_.stop();
    pool_.join();
    // The close posted earlier may not have run before the pool stopped. With the threads joined,
    // nothing else uses the acceptor and it can be closed directly.
    if (acceptor_) {
        error_code ignored;
        acceptor_->close(ignored);
    }
}

}  // namespace plyv::service
