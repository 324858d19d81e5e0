// The intake side of a connection: held heads, spooled bodies, early answers and the departure watch.
#include "backend/service/guarded_socket.hpp"

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "backend/service/limits.hpp"
#include "backend/service/work_area.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service::detail {

// How long an early answer waits for the client to stop sending before the connection closes.
constexpr std::chrono::seconds LINGER_TIME{2};

class IntakeConnection : public std::enable_shared_from_this<IntakeConnection>, public IntakeReader {
public:
    IntakeConnection(asio::ip::tcp::socket& socket, IntakeService& service)
        : socket_(&socket),
          executor_(socket.get_executor()),
          service_(service),
          counters_(service.counters),
          stream_(*service.limits),
          stall_(socket.get_executor()) {
        service_.enlist(this);
    }
    ~IntakeConnection() override {
        service_.discharge(this);
        if (file_) std::fclose(file_);
        if (body_fd_ >= 0) ::close(body_fd_);
    }
    void drop_waiting_read() override { user_.reset(); }

    void read(asio::mutable_buffer buffer, std::unique_ptr<ReadCompletion> completion);
    void detach();

private:
    void pump();
    void on_read(const asio::error_code& ec, std::size_t n);
    void linger();
    void read_socket();
    void process();
    void deliver();
    void complete(const asio::error_code& ec, std::size_t n);
    bool start_spool();
    // A spooled body is received off the event loop: see receive_body.
    enum class BodyEnd { Closed, Stalled, WriteFailed, Stream };
    struct BodyOutcome {
        BodyEnd how = BodyEnd::Closed;
        RequestStream::Kind step = RequestStream::Kind::NeedMore;  // with Stream: where the body ended
        int error = 0;                                               // with WriteFailed
    };
    void receive_body();
    void drain_body();
    void read_body();
    void end_body(BodyOutcome outcome);
    void body_received(const BodyOutcome& outcome);
    bool finish_spool();
    void drop_spool();
    void answer(int status, std::string_view detail, const IntakeHeaders& extra = {});
    void send_raw(std::string_view bytes);
    void watch_for_departure(std::shared_ptr<std::atomic<bool>> gone);
    std::string peer_address() const;

    asio::ip::tcp::socket* socket_;  // null once the socket is gone
    asio::any_io_executor executor_;
    IntakeService& service_;
    std::shared_ptr<IntakeCounters> counters_;
    RequestStream stream_;
    asio::steady_timer stall_;
    bool stalled_ = false;

    std::array<char, 64 * 1024> buffer_{};  // the one buffer a body passes through
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::string pending_;  // bytes for RESTinio
    asio::mutable_buffer user_buffer_;
    std::unique_ptr<ReadCompletion> user_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point linger_until_;

    bool admitted_ = false;
    std::string connection_key_;

    std::shared_ptr<RequestIntake> intake_;  // the request whose body is being spooled
    std::string token_;
    std::FILE* file_ = nullptr;
    // The socket's own descriptor, duplicated for the thread that receives the body: should RESTinio close the
    // socket meanwhile, this one still names the same connection and never another.
    int body_fd_ = -1;
    std::unique_ptr<asio::posix::stream_descriptor> body_;  // that descriptor, on the receiving thread
    std::unique_ptr<asio::steady_timer> body_stall_;
    bool body_stalled_ = false;
    std::shared_ptr<std::atomic<bool>> watch_next_;  // arm once its head reached RESTinio
    std::vector<std::string> tokens_;
};

std::string IntakeConnection::peer_address() const {
    asio::error_code ec;
    auto endpoint = socket_->remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

void IntakeConnection::read(asio::mutable_buffer buffer, std::unique_ptr<ReadCompletion> completion) {
    user_buffer_ = buffer;
    user_ = std::move(completion);
    auto self = shared_from_this();
    if (!admitted_) {
        admitted_ = true;
        std::string peer = peer_address();
        // Behind a trusted proxy every client shares the peer address: only the total applies there.
        connection_key_ = is_trusted_proxy(peer, service_.trusted_proxies)
                              ? "proxy " + peer + " " + std::to_string(reinterpret_cast<std::uintptr_t>(this))
                              : peer;
        auto admission = counters_->open_connection(connection_key_);
        if (admission != IntakeCounters::Admission::Admitted) {
            connection_key_.clear();
            const HeaderList retry{{"Retry-After", std::to_string(BUSY_RETRY_AFTER_SECONDS)}};
            if (admission == IntakeCounters::Admission::ClientFull) {
                answer(429, "trop de connexions — réessayez dans quelques instants", retry);
            } else {
                answer(503, "serveur occupé — réessayez dans quelques instants", retry);
            }
            return;
        }
    }
    if (finished_) {
        asio::post(executor_, [self] { self->complete(asio::error::eof, 0); });
    } else if (!pending_.empty()) {
        asio::post(executor_, [self] { self->deliver(); });
    } else if (pos_ < len_) {
        asio::post(executor_, [self] { self->process(); });
    } else {
        pump();
    }
}

void IntakeConnection::detach() {
    socket_ = nullptr;
    stall_.cancel();
    if (!connection_key_.empty()) counters_->close_connection(connection_key_);
    for (const auto& token : tokens_) counters_->forget(token);
    intake_.reset();
}

void IntakeConnection::pump() {
    if (!socket_) return;
    auto self = shared_from_this();
    if (stream_.mid_request()) {
        stall_.expires_after(service_.limits->stall_timeout);
        stall_.async_wait([self](const asio::error_code& ec) {
            if (ec || !self->socket_) return;
            self->stalled_ = true;
            asio::error_code ignored;
            self->socket_->cancel(ignored);
        });
    }
    read_socket();
}

void IntakeConnection::read_socket() {
    auto self = shared_from_this();
    socket_->async_read_some(asio::buffer(buffer_),
                             [self](const asio::error_code& ec, std::size_t n) { self->on_read(ec, n); });
}

// Closing a socket with unread bytes resets the connection, and the client would lose the early answer while it
// is still sending its body. So the rest of the body is read and dropped, for a bounded time.
void IntakeConnection::linger() {
    if (!socket_) return;
    auto self = shared_from_this();
    stall_.expires_at(linger_until_);
    stall_.async_wait([self](const asio::error_code& ec) {
        if (ec || !self->socket_) return;
        asio::error_code ignored;
        self->socket_->cancel(ignored);
    });
    read_socket();
}

void IntakeConnection::on_read(const asio::error_code& ec, std::size_t n) {
    stall_.cancel();
    if (!socket_) return;
    if (finished_) {
        // Answered early: what still arrives is dropped until the client closes or the linger time is up.
        if (ec) complete(asio::error::eof, 0);
        else linger();
        return;
    }
    if (ec) {
        if (stalled_) {
            answer(408, "envoi trop lent — délai dépassé");
            return;
        }
        drop_spool();
        complete(ec, 0);
        return;
    }
    pos_ = 0;
    len_ = n;
    process();
}

void IntakeConnection::process() {
    if (!socket_) return;
    while (true) {
        auto step = stream_.feed(std::string_view(buffer_.data() + pos_, len_ - pos_));
        pos_ += step.consumed;
        pending_ += stream_.take_delivered();
        using Kind = RequestStream::Kind;
        if (step.kind == Kind::NeedMore) break;
        if (step.kind == Kind::HeadForSpool) {
            if (start_spool()) receive_body();
            return;
        }
        if (step.kind == Kind::TooLarge) {
            answer(413, "fichier trop volumineux");
            return;
        }
        answer(400, "requête invalide");
        return;
    }
    if (stream_.continue_owed()) {
        stream_.continue_sent();
        send_raw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!pending_.empty()) deliver();
    else pump();
}

void IntakeConnection::deliver() {
    if (!user_) return;
    std::size_t n = asio::buffer_copy(user_buffer_, asio::buffer(pending_));
    pending_.erase(0, n);
    if (pending_.empty() && watch_next_) watch_for_departure(std::exchange(watch_next_, nullptr));
    complete({}, n);
}

void IntakeConnection::complete(const asio::error_code& ec, std::size_t n) {
    if (auto user = std::move(user_)) user->complete(ec, n);
}

bool IntakeConnection::start_spool() {
    if (service_.spool_dir.empty()) {
        answer(413, "fichier trop volumineux");
        return false;
    }
    // The client key the rate limit uses: behind a proxy, the forwarded address.
    Request head;
    head.peer = peer_address();
    for (const auto& line : stream_.head().forwarded_for) head.headers.emplace_back("X-Forwarded-For", line);
    const std::string client = client_ip(head, service_.trusted_proxies);
    auto admission = counters_->begin_upload(client);
    if (admission != IntakeCounters::Admission::Admitted) {
        const HeaderList retry{{"Retry-After", std::to_string(BUSY_RETRY_AFTER_SECONDS)}};
        if (admission == IntakeCounters::Admission::ClientFull) {
            answer(429, "trop d'envois en cours — réessayez dans quelques instants", retry);
        } else {
            answer(503, "serveur occupé — réessayez dans quelques instants", retry);
        }
        return false;
    }
    intake_ = std::make_shared<RequestIntake>();
    token_ = counters_->add(intake_);
    tokens_.push_back(token_);
    const auto path = service_.spool_dir / ("upload-" + token_);
    // Unlinking a large file takes the file system a while: never on the event loop.
    auto release = [counters = counters_, client, writers = service_.writers](const std::filesystem::path& file) {
        auto remove = [file] {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        };
        if (writers) asio::post(*writers, remove);
        else remove();
        counters->end_upload(client);
    };
    intake_->spool = std::make_shared<UploadSpool>(path, std::move(release));
    std::error_code dir_error;
    std::filesystem::create_directories(service_.spool_dir, dir_error);
    file_ = std::fopen(path.string().c_str(), "wb");
    if (!file_) {
        const int error = errno;
        answer(error == ENOSPC ? 507 : 500, error == ENOSPC ? DISK_FULL : "échec d'enregistrement");
        return false;
    }
    if (stream_.continue_owed()) {
        stream_.continue_sent();
        send_raw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    body_fd_ = ::dup(socket_->native_handle());
    if (body_fd_ < 0) {
        answer(500, "échec d'enregistrement");
        return false;
    }
    stream_.accept_spool(token_);
    return true;
}

// The body's bytes never pass through the event loop: the receiving thread reads them, follows the framing and
// writes the file, then hands the connection back once. The event loop only sees the head and the outcome, so a
// health check is answered at once whatever the uploads.
void IntakeConnection::receive_body() {
    auto receiver = service_.receiver ? service_.receiver->context().get_executor() : executor_;
    body_ = std::make_unique<asio::posix::stream_descriptor>(receiver, std::exchange(body_fd_, -1));
    body_stall_ = std::make_unique<asio::steady_timer>(receiver);
    body_stalled_ = false;
    auto self = shared_from_this();
    asio::post(receiver, [self] {
        if (self->service_.receiver) self->service_.receiver->enlist(self->body_.get());
        self->drain_body();
    });
}

// On the receiving thread, like read_body and end_body. Nothing on the event loop touches this connection's
// stream, buffer or file meanwhile: RESTinio waits for the head, and no read, timer or watch of the socket is
// armed there until body_received.
void IntakeConnection::drain_body() {
    using Kind = RequestStream::Kind;
    while (true) {
        // The stream is asked first, even with nothing left to feed: the body may just have ended.
        const auto step = stream_.feed(std::string_view(buffer_.data() + pos_, len_ - pos_));
        pos_ += step.consumed;
        if (step.kind == Kind::SpoolData) {
            if (std::fwrite(step.spool_data.data(), 1, step.spool_data.size(), file_) != step.spool_data.size()) {
                end_body({BodyEnd::WriteFailed, Kind::NeedMore, errno ? errno : EIO});
                return;
            }
            continue;
        }
        if (step.kind == Kind::NeedMore) read_body();
        else end_body({BodyEnd::Stream, step.kind});
        return;
    }
}

void IntakeConnection::read_body() {
    auto self = shared_from_this();
    body_stall_->expires_after(service_.limits->stall_timeout);
    body_stall_->async_wait([self](const asio::error_code& ec) {
        if (ec || !self->body_) return;
        self->body_stalled_ = true;
        asio::error_code ignored;
        self->body_->cancel(ignored);
    });
    body_->async_read_some(asio::buffer(buffer_), [self](const asio::error_code& ec, std::size_t n) {
        self->body_stall_->cancel();
        if (ec) {
            self->end_body({self->body_stalled_ ? BodyEnd::Stalled : BodyEnd::Closed});
            return;
        }
        self->pos_ = 0;
        self->len_ = n;
        self->drain_body();
    });
}

void IntakeConnection::end_body(BodyOutcome outcome) {
    if (service_.receiver) service_.receiver->discharge(body_.get());
    body_.reset();  // closes the duplicate
    body_stall_.reset();
    auto self = shared_from_this();
    asio::post(executor_, [self, outcome] { self->body_received(outcome); });
}

void IntakeConnection::body_received(const BodyOutcome& outcome) {
    if (!socket_) return;
    using Kind = RequestStream::Kind;
    switch (outcome.how) {
    case BodyEnd::Closed:
        drop_spool();
        complete(asio::error::eof, 0);
        return;
    case BodyEnd::Stalled:
        answer(408, "envoi trop lent — délai dépassé");
        return;
    case BodyEnd::WriteFailed:
        answer(outcome.error == ENOSPC ? 507 : 500, outcome.error == ENOSPC ? DISK_FULL : "échec d'enregistrement");
        return;
    case BodyEnd::Stream:
        break;
    }
    pending_ += stream_.take_delivered();
    if (outcome.step == Kind::SpoolDone) {
        if (finish_spool()) process();
    } else if (outcome.step == Kind::TooLarge) {
        answer(413, "fichier trop volumineux");
    } else {
        answer(400, "requête invalide");
    }
}

bool IntakeConnection::finish_spool() {
    if (body_fd_ >= 0) ::close(std::exchange(body_fd_, -1));
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) {
        const int error = errno;
        answer(error == ENOSPC ? 507 : 500, error == ENOSPC ? DISK_FULL : "échec d'enregistrement");
        return false;
    }
    intake_->spool->set_size(stream_.spooled_bytes());
    watch_next_ = intake_->client_gone;
    intake_.reset();  // the registry holds it until the server takes it
    return true;
}

void IntakeConnection::drop_spool() {
    if (file_) std::fclose(std::exchange(file_, nullptr));
    if (body_fd_ >= 0) ::close(std::exchange(body_fd_, -1));
    if (intake_) {
        counters_->forget(token_);
        intake_.reset();
    }
}

void IntakeConnection::send_raw(std::string_view bytes) {
    asio::error_code ignored;
    asio::write(*socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
}

void IntakeConnection::answer(int status, std::string_view detail, const IntakeHeaders& extra) {
    drop_spool();
    finished_ = true;
    pending_.clear();
    send_raw(early_answer(status, detail, service_.security_headers, extra));
    asio::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    const auto& head = stream_.head();
    const std::string what = head.method.empty() ? "-" : head.method + " " + head.target;
    log::info("plyv", what + " -> " + std::to_string(status) + " (refused on arrival: " + std::string(detail) + ")");
    if (service_.access_log) {
        log::info("plyv.access", peer_address() + " - \"" + what + "\" " + std::to_string(status));
    }
    auto self = shared_from_this();
    if (status == 408) {
        // A stalled sender: nothing more is coming.
        asio::post(executor_, [self] { self->complete(asio::error::eof, 0); });
        return;
    }
    linger_until_ = std::chrono::steady_clock::now() + LINGER_TIME;
    asio::post(executor_, [self] { self->linger(); });
}

void IntakeConnection::watch_for_departure(std::shared_ptr<std::atomic<bool>> gone) {
    if (!socket_) return;
    auto self = shared_from_this();
    socket_->async_wait(asio::socket_base::wait_read, [self, gone](const asio::error_code& ec) {
        if (ec || !self->socket_) return;
        // Readable with nothing to read is the peer's close; bytes mean a next request, and it stays. The
        // peek must not wait: a read of the next request may have taken the bytes that woke us.
        char byte = 0;
        asio::error_code peek_error, mode_error;
        self->socket_->non_blocking(true, mode_error);
        std::size_t n = self->socket_->receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, peek_error);
        self->socket_->non_blocking(false, mode_error);
        if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) return;
        if (peek_error || n == 0) gone->store(true);
    });
}

GuardedSocket::~GuardedSocket() {
    if (connection_) connection_->detach();
}

void GuardedSocket::start_read(asio::mutable_buffer buffer, std::unique_ptr<ReadCompletion> completion) {
    if (!connection_) {
        auto& context = static_cast<asio::io_context&>(get_executor().context());
        connection_ = std::make_shared<IntakeConnection>(static_cast<base&>(*this), asio::use_service<IntakeService>(context));
    }
    connection_->read(buffer, std::move(completion));
}

}  // namespace plyv::service::detail
