// The server's connection socket: watches request heads as they arrive, to answer what RESTinio does not.
//
// RESTinio 0.6 neither answers "Expect: 100-continue" (clients such as curl then wait a second before
// sending a body) nor answers a body over its size limit (it just closes the connection). This socket
// sees every byte read, follows request boundaries (heads, Content-Length bodies) and, at the end of
// a head, sends "100 Continue" or a 413 answer itself. A chunked body ends the watching for that
// connection: its heads are no longer followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

namespace plyv::service::detail {

// Per io_context: the body size past which requests are answered 413 before their body is read.
class BodyLimitService : public asio::execution_context::service {
public:
    using key_type = BodyLimitService;
    static inline asio::execution_context::id id;
    explicit BodyLimitService(asio::execution_context& context) : service(context) {}
    std::uint64_t max_body_bytes = UINT64_MAX;

private:
    void shutdown() override {}
};

// Follows the request stream of one connection.
class RequestHeadWatch {
public:
    enum class Action { None, SendContinue, RejectTooLarge };

    // Feeds bytes just read; the action to take for a head completed inside them.
    Action feed(std::string_view data, std::uint64_t max_body_bytes);

private:
    enum class State { Head, Body, Off };
    State state_ = State::Head;
    std::string head_;
    std::uint64_t body_left_ = 0;
    bool head_started_mid_read_ = false;
};

class GuardedSocket : public asio::ip::tcp::socket {
public:
    using base = asio::ip::tcp::socket;
    explicit GuardedSocket(asio::io_context& context) : base(context) {}
    GuardedSocket(GuardedSocket&&) = default;
    GuardedSocket& operator=(GuardedSocket&&) = default;

    template <class Buffer, class Handler>
    void async_read_some(const Buffer& buffer, Handler&& handler) {
        asio::mutable_buffer buf(buffer);
        auto executor = asio::get_associated_executor(handler, get_executor());
        base::async_read_some(
            buf, asio::bind_executor(executor, [this, buf, h = std::forward<Handler>(handler)](
                                                   const asio::error_code& ec, std::size_t n) mutable {
                if (!ec && n > 0) inspect(std::string_view(static_cast<const char*>(buf.data()), n));
                h(ec, n);
            }));
    }

private:
    void inspect(std::string_view data);

    RequestHeadWatch watch_;
};

}  // namespace plyv::service::detail
