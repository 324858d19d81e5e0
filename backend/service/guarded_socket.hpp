// The server's connection socket: reads the request stream itself so that RESTinio never holds a large body.
//
// RESTinio 0.6 keeps whole bodies in memory, answers neither "Expect: 100-continue" nor a body over its
// limit, and cannot tell a handler that its client has gone. This socket feeds every byte read through a
// RequestStream (intake.hpp): heads are held until whole, large or chunked bodies are written to a spool
// file through one bounded buffer (the writes run on the intake's writer pool), and RESTinio receives
// the head rewritten to an empty body with the spool's token. Refusals at this level (413, 429, 503, 408,
// 400) are written here, with the security headers, and the connection closed. Once a spooled request is
// handed over, the socket watches for the client closing, so work for a client that left can be dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "backend/service/intake.hpp"

namespace plyv::service::detail {

// A read completion of any (possibly move-only) type.
struct ReadCompletion {
    virtual ~ReadCompletion() = default;
    virtual void complete(const asio::error_code& ec, std::size_t n) = 0;
};

template <class Handler>
struct ReadCompletionOf final : ReadCompletion {
    explicit ReadCompletionOf(Handler h) : handler(std::move(h)) {}
    void complete(const asio::error_code& ec, std::size_t n) override { handler(ec, n); }
    Handler handler;
};

class IntakeConnection;

class GuardedSocket : public asio::ip::tcp::socket {
public:
    using base = asio::ip::tcp::socket;
    explicit GuardedSocket(asio::io_context& context) : base(context) {}
    GuardedSocket(GuardedSocket&&) = default;
    GuardedSocket& operator=(GuardedSocket&&) = default;
    ~GuardedSocket();

    template <class Buffer, class Handler>
    void async_read_some(const Buffer& buffer, Handler&& handler) {
        auto executor = asio::get_associated_executor(handler, get_executor());
        auto bound = asio::bind_executor(executor, std::forward<Handler>(handler));
        start_read(asio::mutable_buffer(buffer),
                   std::make_unique<ReadCompletionOf<decltype(bound)>>(std::move(bound)));
    }

private:
    void start_read(asio::mutable_buffer buffer, std::unique_ptr<ReadCompletion> completion);

    std::shared_ptr<IntakeConnection> connection_;
};

}  // namespace plyv::service::detail
