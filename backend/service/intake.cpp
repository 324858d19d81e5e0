// The spool's release and the counters behind the connection and upload caps.
#include "backend/service/intake.hpp"

#include <system_error>

namespace plyv::service {

// Removes spooled bodies when their last holder lets go and keeps the counts that cap connections
// and uploads. One tally type serves both kinds: admit takes a place, release gives it back, and
// the total stays the sum of the client counts. Connections also appear in open_ by id and, while
// idle, in idle_ by age, so that a full house can hand the oldest idle place to a newcomer. One
// mutex guards all of it.
UploadSpool::~UploadSpool() {
    if (on_release_) {
        on_release_(path_);
    } else {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

// The total is tested before the client's own cap, so TotalFull says nothing about the client;
// open_connection has to look that up separately.
IntakeCounters::Admission IntakeCounters::Tally::admit(const std::string& client, std::size_t client_cap,
                                                      std::size_t total_cap) {
    if (total >= total_cap) return Admission::TotalFull;
    auto& count = per_client[client];
    if (count >= client_cap) {
        // With a cap of 0 the lookup above has just created an empty entry; erasing it keeps
        // refused clients from piling up in the map.
        if (count == 0) per_client.erase(client);
        return Admission::ClientFull;
    }
    ++count;
    ++total;
    return Admission::Admitted;
}

void IntakeCounters::Tally::release(const std::string& client) {
    auto it = per_client.find(client);
    // An unknown client leaves the total alone, so a surplus release cannot push it below the sum
    // of the client counts.
    if (it == per_client.end()) return;
    --total;
    if (--it->second == 0) per_client.erase(it);
}

IntakeCounters::Admission IntakeCounters::open_connection(std::uint64_t id, const std::string& client,
                                                          std::function<void()> evict) {
    std::function<void()> evicted;
    Admission admission;
    {
        std::lock_guard lock(mutex_);
        admission = connections_.admit(client, limits_.max_connections_per_client, limits_.max_connections_total);
        const auto held = connections_.per_client.find(client);
        const bool client_has_room =
            held == connections_.per_client.end() || held->second < limits_.max_connections_per_client;
        // A client already at its own cap must not push out somebody else, since it would be
        // refused afterwards anyway.
        if (admission == Admission::TotalFull && client_has_room && !idle_.empty()) {
            // The longest idle connection leaves; its place is the newcomer's.
            const auto victim = open_.find(idle_.begin()->second);
            idle_.erase(idle_.begin());
            connections_.release(victim->second.client);
            evicted = std::move(victim->second.evict);
            open_.erase(victim);
            admission = connections_.admit(client, limits_.max_connections_per_client, limits_.max_connections_total);
        }
        if (admission == Admission::Admitted) open_[id] = Connection{client, std::move(evict), 0};
    }
    // Called once the mutex is free, so the callback may enter these counters again;
    // close_connection for the evicted id then finds nothing and releases no second place.
    if (evicted) evicted();
    return admission;
}

void IntakeCounters::set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    auto& connection = it->second;
    if (connection.idle_since != 0) idle_.erase(connection.idle_since);
    // The clock is incremented before use, so the first idle mark is 1 and 0 stays free to mean
    // busy. Marking an idle connection idle again moves it to the young end.
    connection.idle_since = idle ? ++idle_clock_ : 0;
    if (idle) idle_[connection.idle_since] = id;
}

void IntakeCounters::close_connection(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;  // evicted: its place was handed on already
    if (it->second.idle_since != 0) idle_.erase(it->second.idle_since);
    connections_.release(it->second.client);
    open_.erase(it);
}

std::size_t IntakeCounters::connections_open() const {
    std::lock_guard lock(mutex_);
    return connections_.total;
}

IntakeCounters::Admission IntakeCounters::begin_upload(const std::string& client) {
    std::lock_guard lock(mutex_);
    return uploads_.admit(client, limits_.max_uploads_per_client, limits_.max_uploads_total);
}

void IntakeCounters::end_upload(const std::string& client) {
    std::lock_guard lock(mutex_);
    uploads_.release(client);
}

std::size_t IntakeCounters::uploads_in_flight() const {
    std::lock_guard lock(mutex_);
    return uploads_.total;
}

}  // namespace plyv::service
