// The request stream state machine, the spool registry and the counters behind the intake caps.
#include "backend/service/intake.hpp"

#include <algorithm>
#include <array>

#include <asio/post.hpp>
#include <system_error>

#include "backend/support/json.hpp"
#include "backend/support/os_random.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {

// Splits a connection's byte stream into request heads, small bodies and large bodies, and keeps
// the counts and tokens that go with them. Bytes enter through feed, which advances a state
// machine and returns one step at a time; the caller acts on the step and feeds again from the
// consumed offset. When a head needs a spool, accept_spool must come before more bytes, and
// spool_done later queues the rewritten head for delivery. IntakeCounters guards its tallies and
// token registry with one mutex, while BodyReceiver runs an io_context on its own thread until its
// destructor closes the enlisted bodies.
BodyReceiver::BodyReceiver() : thread_([this] { context_.run(); }) {}

BodyReceiver::~BodyReceiver() {
    // The set belongs to the receiving thread, so the closing is posted there. It must be posted
    // before work_ is reset: otherwise run() could return first and the handler would stay queued
    // for good.
    asio::post(context_, [this] {
        for (auto* body : receiving_) {
            asio::error_code ignored;
            body->close(ignored);  // its read ends with an error and the connection hands back
        }
    });
    work_.reset();
    thread_.join();  // once every receive has ended, nothing is left to run
}

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_CHUNK_LINE_BYTES = 4096;

const char* early_reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return "Error";
    }
}

std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    os_random::fill(bytes.data(), bytes.size());
    return text::to_hex(bytes.data(), bytes.size());
}

std::optional<std::uint64_t> parse_chunk_size(std::string line) {
    line = text::trim(line.substr(0, line.find(';')));
    // Fifteen hex digits reach at most 2^60 - 1, so the value cannot overflow 64 bits. An empty
    // size, as in ";ext", is refused too.
    if (line.empty() || line.size() > 15) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : line) {
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        // "1A;name=x" is cut to "1A" above and gives 1 * 16 + 10 = 26.
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

UploadSpool::~UploadSpool() {
    if (on_release_) {
        // With a callback set, removing the file is the callback's job. Without one it is removed
        // here, and the error code overload keeps a failed removal from throwing out of the
        // destructor.
        on_release_(path_);
    } else {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

// Expects the caller to hold the counters' mutex. The total is tested first, so a client at its
// own cap is told TotalFull when both caps are reached. A refusal leaves the counts as they were.
IntakeCounters::Admission IntakeCounters::Tally::admit(const std::string& client, std::size_t client_cap,
                                                      std::size_t total_cap) {
    if (total >= total_cap) return Admission::TotalFull;
    auto& count = per_client[client];
    if (count >= client_cap) {
        // operator[] has just created a zero entry for an unknown client; with a cap of 0 it would
        // otherwise stay in the map.
        if (count == 0) per_client.erase(client);
        return Admission::ClientFull;
    }
    ++count;
    ++total;
    return Admission::Admitted;
}

void IntakeCounters::Tally::release(const std::string& client) {
    auto it = per_client.find(client);
    // An unknown client changes nothing, which keeps total from dropping below zero. Entries that
    // reach zero are erased, so the map holds just the clients that have something open.
    if (it == per_client.end()) return;
    --total;
    if (--it->second == 0) per_client.erase(it);
}

// Each Admitted result needs one matching close_connection with the same key; a refused connection
// must not be closed here, or it would give back another one's place.
IntakeCounters::Admission IntakeCounters::open_connection(const std::string& client) {
    std::lock_guard lock(mutex_);
    return connections_.admit(client, limits_->max_connections_per_client, limits_->max_connections_total);
}

void IntakeCounters::close_connection(const std::string& client) {
    std::lock_guard lock(mutex_);
    connections_.release(client);
}

IntakeCounters::Admission IntakeCounters::begin_upload(const std::string& client) {
    std::lock_guard lock(mutex_);
    return uploads_.admit(client, limits_->max_uploads_per_client, limits_->max_uploads_total);
}

void IntakeCounters::end_upload(const std::string& client) {
    std::lock_guard lock(mutex_);
    uploads_.release(client);
}

std::size_t IntakeCounters::uploads_in_flight() const {
    std::lock_guard lock(mutex_);
    return uploads_.total;
}

std::size_t IntakeCounters::connections_open() const {
    std::lock_guard lock(mutex_);
    return connections_.total;
}

std::string IntakeCounters::add(std::shared_ptr<RequestIntake> intake) {
    // The token is drawn before the lock is taken, so other threads don't wait on the random
    // source.
    std::string token = random_token();
    std::lock_guard lock(mutex_);
    registry_[token] = std::move(intake);
    return token;
}

// A token works once: the intake is moved out and its entry erased under the same lock, so a
// second lookup gets nullptr.
std::shared_ptr<RequestIntake> IntakeCounters::take(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(token);
    if (it == registry_.end()) return nullptr;
    auto intake = std::move(it->second);
    registry_.erase(it);
    return intake;
}

void IntakeCounters::forget(const std::string& token) {
    std::lock_guard lock(mutex_);
    registry_.erase(token);
}

RequestStream::Step RequestStream::spool_done(std::size_t consumed) {
    // The head has to be rewritten before head_ is cleared, since it was kept through the whole
    // spooling for this moment.
    delivered_ += rewritten_head(spool_token_, true);
    head_.clear();
    state_ = State::Head;
    earlier_bytes_ = true;
    return {Kind::SpoolDone, consumed, {}};
}

// Relies on facts_ and head_ as the HeadForSpool step left them. Chunked framing wins over a
// declared length, because the chunk sizes then say where the body ends.
void RequestStream::accept_spool(const std::string& token) {
    spool_token_ = token;
    spooled_ = 0;
    line_.clear();
    if (facts_.chunked) {
        state_ = State::ChunkSize;
    } else {
        state_ = State::SpoolSized;
        left_ = facts_.content_length.value_or(0);
    }
}

std::string RequestStream::rewritten_head(const std::string& token, bool spooled) const {
    auto lines = text::split(head_, "\r\n");
    std::string out = lines.empty() ? std::string() : lines[0] + "\r\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Splitting at the closing blank line leaves empty pieces; they are skipped here and one
        // blank line is added at the end.
        if (lines[i].empty()) continue;
        std::string name = text::lower(text::trim(lines[i].substr(0, lines[i].find(':'))));
        if (name == "x-plyv-intake") continue;  // only the socket names intakes
        // The body is already on disk, so the old framing headers must go, or the next parser
        // would wait for bytes that are not coming. A spooled "POST /a HTTP/1.1" with
        // Content-Length 70000 leaves with Content-Length: 0 and the token header.
        if (spooled && (name == "content-length" || name == "transfer-encoding" || name == "expect")) continue;
        out += lines[i] + "\r\n";
    }
    if (spooled) out += "Content-Length: 0\r\n";
    if (!token.empty()) out += std::string(INTAKE_HEADER) + ": " + token + "\r\n";
    return out + "\r\n";
}

RequestStream::Step RequestStream::feed(std::string_view data) {
    // A sized body may end exactly with the last fed bytes. The caller then feeds again, even with
    // no data, and gets SpoolDone here; the loop below would answer NeedMore for empty input.
    if (state_ == State::SpoolSized && left_ == 0) return spool_done(0);
    std::size_t i = 0;
    while (i < data.size()) {
        switch (state_) {
            // Nothing in feed leads out of Off: from here on the bytes go through unread.
            case State::Off:
                delivered_.append(data.substr(i));
                return {Kind::NeedMore, data.size(), {}};
            case State::Head: {
                // Blank lines between requests are skipped, so that they don't start a head or
                // make mid_request() report one.
                if (head_.empty()) {
                    while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) ++i;
                    if (i == data.size()) break;
                }
                // The four-byte terminator can straddle two reads, with up to three bytes already
                // in head_. Stepping back three finds it without searching the whole head again:
                // with 100 bytes held, the search starts at 97.
                const std::size_t search_from = head_.size() > 3 ? head_.size() - 3 : 0;
                const std::size_t before = head_.size();
                head_.append(data.substr(i));
                auto end = head_.find("\r\n\r\n", search_from);
                if (end == std::string::npos) {
                    if (head_.size() > MAX_HEAD_BYTES) {
                        // Not a head we can follow: RESTinio refuses it on its own.
                        state_ = State::Off;
                        delivered_ += std::exchange(head_, {});
                    }
                    return {Kind::NeedMore, data.size(), {}};
                }
                end += 4;
                // Bytes held from earlier reads were consumed then. With 10 held and the head
                // ending at 30, i moves on by 20, and the resize drops what belongs to the body or
                // the next request.
                i += end - before;
                head_.resize(end);
                // Starts from fresh facts, or a length or chunked flag of the previous request on
                // this connection would carry over.
                facts_ = HeadFacts{};
                auto lines = text::split(head_, "\r\n");
                if (!lines.empty()) {
                    auto parts = text::split(lines[0], " ");
                    if (parts.size() >= 2) {
                        facts_.method = parts[0];
                        facts_.target = parts[1];
                    }
                }
                for (std::size_t k = 1; k < lines.size(); ++k) {
                    auto colon = lines[k].find(':');
                    if (colon == std::string::npos) continue;
                    std::string name = text::lower(text::trim(lines[k].substr(0, colon)));
                    std::string value = text::trim(lines[k].substr(colon + 1));
                    if (name == "content-length") {
                        auto n = text::parse_int(value);
                        if (!n || *n < 0) return {Kind::Malformed, i, {}};
                        facts_.content_length = static_cast<std::uint64_t>(*n);
                    } else if (name == "transfer-encoding") {
                        facts_.chunked = text::contains(text::lower(value), "chunked");
                    } else if (name == "expect") {
                        facts_.expect_continue = text::lower(value) == "100-continue";
                    } else if (name == "x-forwarded-for") {
                        facts_.forwarded_for.push_back(value);
                    }
                }
                // This covers the declared length; a chunked body declares none and is measured as
                // its chunk sizes arrive.
                if (facts_.content_length && *facts_.content_length > limits_.max_body_bytes) {
                    return {Kind::TooLarge, i, {}};
                }
                continue_owed_ = facts_.expect_continue && i == data.size() && !earlier_bytes_;
                // With the default threshold a body of 65536 bytes is passed on and one of 65537
                // is spooled. A chunked body is spooled whatever its size.
                const bool spool = facts_.chunked || facts_.content_length.value_or(0) > limits_.spool_threshold_bytes;
                // The state stays Head with the finished head still held, so bytes fed before
                // accept_spool would be appended to it.
                if (spool) return {Kind::HeadForSpool, i, {}};
                // A passed head is rewritten too, without a token, so that an intake header sent
                // by the client is dropped.
                delivered_ += rewritten_head({}, false);
                head_.clear();
                earlier_bytes_ = true;
                if (facts_.content_length.value_or(0) > 0) {
                    state_ = State::PassBody;
                    left_ = *facts_.content_length;
                }
                continue;
            }
            case State::PassBody: {
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - i));
                delivered_.append(data.substr(i, take));
                i += take;
                left_ -= take;
                if (left_ == 0) state_ = State::Head;
                continue;
            }
            case State::SpoolSized:
            case State::ChunkData: {
                if (left_ == 0 && state_ == State::SpoolSized) return spool_done(i);
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - i));
                left_ -= take;
                spooled_ += take;
                if (left_ == 0 && state_ == State::ChunkData) state_ = State::ChunkDataEnd;
                // The view points into the caller's buffer and must be written out before that
                // buffer is reused. A body that spans several reads gives one such step per read.
                return {Kind::SpoolData, i + take, data.substr(i, take)};
            }
            case State::ChunkSize:
            case State::ChunkDataEnd:
            case State::Trailer: {
                char c = data[i++];
                if (c != '\n') {
                    // line_ lives across feeds, so a chunk line may arrive in pieces. The cap
                    // stops a line without an end from growing in memory.
                    line_ += c;
                    if (line_.size() > MAX_CHUNK_LINE_BYTES) return {Kind::Malformed, i, {}};
                    continue;
                }
                std::string line = text::trim(std::exchange(line_, {}));
                if (state_ == State::ChunkDataEnd) {
                    // Just a line end may follow the chunk's data; anything else means the
                    // declared size and the stream disagree.
                    if (!line.empty()) return {Kind::Malformed, i, {}};
                    state_ = State::ChunkSize;
                } else if (state_ == State::ChunkSize) {
                    auto size = parse_chunk_size(line);
                    if (!size) return {Kind::Malformed, i, {}};
                    if (*size == 0) {
                        state_ = State::Trailer;
                    } else {
                        // The check comes before any byte of the chunk is taken: with a cap of 100
                        // and 80 spooled, a chunk of 0x20 (32) bytes would make 112 and is
                        // refused.
                        if (spooled_ + *size > limits_.max_body_bytes) return {Kind::TooLarge, i, {}};
                        left_ = *size;
                        state_ = State::ChunkData;
                    }
                } else if (line.empty()) {
                    return spool_done(i);  // end of the trailer
                }
                continue;
            }
        }
    }
    return {Kind::NeedMore, data.size(), {}};
}

std::string early_answer(int status, std::string_view detail, const IntakeHeaders& security_headers,
                         const IntakeHeaders& extra) {
    json::Value body = json::Value::object();
    body["detail"] = std::string(detail);
    // The body is rendered first because Content-Length needs its size in bytes, which can exceed
    // the number of characters in the detail.
    const std::string text = json::write_compact(body);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + early_reason(status) +
                      "\r\nContent-Type: application/json\r\n";
    for (const auto& [name, value] : security_headers) out += name + ": " + value + "\r\n";
    for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    return out;
}

}  // namespace plyv::service
