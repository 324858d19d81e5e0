// Follows request heads on a connection to answer "Expect: 100-continue" and oversized bodies early.
#include "backend/service/guarded_socket.hpp"

#include <algorithm>

#include "backend/support/text.hpp"

namespace plyv::service::detail {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

struct HeadFacts {
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool expect_continue = false;
};

HeadFacts read_head(std::string_view head) {
    HeadFacts facts;
    auto lines = text::split(head, "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = text::lower(text::trim(lines[i].substr(0, colon)));
        std::string value = text::lower(text::trim(lines[i].substr(colon + 1)));
        if (name == "content-length") {
            if (auto n = text::parse_int(value); n && *n >= 0) facts.content_length = static_cast<std::uint64_t>(*n);
        } else if (name == "transfer-encoding") {
            facts.chunked = text::contains(value, "chunked");
        } else if (name == "expect") {
            facts.expect_continue = value == "100-continue";
        }
    }
    return facts;
}

}  // namespace

RequestHeadWatch::Action RequestHeadWatch::feed(std::string_view data, std::uint64_t max_body_bytes) {
    Action action = Action::None;
    std::size_t i = 0;
    bool earlier_request_bytes = false;  // bytes of a previous request came first in this read
    while (i < data.size()) {
        if (state_ == State::Off) return action;
        if (state_ == State::Body) {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, data.size() - i));
            i += take;
            body_left_ -= take;
            if (body_left_ == 0) state_ = State::Head;
            earlier_request_bytes = true;
            continue;
        }
        if (head_.empty()) {
            while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) ++i;
            if (i == data.size()) break;
            head_started_mid_read_ = earlier_request_bytes;
        }
        std::size_t search_from = head_.size() > 3 ? head_.size() - 3 : 0;
        std::size_t before = head_.size();
        head_.append(data.substr(i));
        auto end = head_.find("\r\n\r\n", search_from);
        if (end == std::string::npos) {
            if (head_.size() > MAX_HEAD_BYTES) state_ = State::Off;
            return action;
        }
        end += 4;
        i += end - before;
        head_.resize(end);
        HeadFacts facts = read_head(head_);
        head_.clear();
        earlier_request_bytes = true;
        if (facts.content_length && *facts.content_length > max_body_bytes) {
            state_ = State::Off;
            return Action::RejectTooLarge;
        }
        // Only when the client waits: nothing after the head and no earlier answer still owed.
        action = (facts.expect_continue && i == data.size() && !head_started_mid_read_) ? Action::SendContinue
                                                                                         : Action::None;
        if (facts.chunked) {
            state_ = State::Off;
        } else if (facts.content_length && *facts.content_length > 0) {
            state_ = State::Body;
            body_left_ = *facts.content_length;
        }
    }
    return action;
}

void GuardedSocket::inspect(std::string_view data) {
    auto& limits = asio::use_service<BodyLimitService>(static_cast<asio::io_context&>(get_executor().context()));
    asio::error_code ignored;
    switch (watch_.feed(data, limits.max_body_bytes)) {
        case RequestHeadWatch::Action::None: break;
        case RequestHeadWatch::Action::SendContinue: {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(static_cast<base&>(*this), asio::buffer(interim.data(), interim.size()), ignored);
            break;
        }
        case RequestHeadWatch::Action::RejectTooLarge: {
            // RESTinio then drops the connection on the same head.
            static constexpr std::string_view body = "{\"detail\":\"fichier trop volumineux\"}";
            std::string answer = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + std::string(body);
            asio::write(static_cast<base&>(*this), asio::buffer(answer), ignored);
            shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            break;
        }
    }
}

}  // namespace plyv::service::detail
