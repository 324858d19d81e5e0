// What every connection shares: request bodies spooled to disk, the intake limits, and the counts behind the caps.
//
// The connection (connection.hpp) reads each request head first, then writes a large or chunked body to a
// spool file as it arrives, never into memory. Connections and bodies being received are counted per client
// and in total here; a connection that waits for a head holds its place only until the place is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// One set of limits for every request of every connection.
struct IntakeLimits {
    std::uint64_t max_body_bytes = UINT64_MAX;        // larger bodies are answered 413
    std::uint64_t spool_threshold_bytes = 64 * 1024;  // sized bodies above this (and all chunked ones) are spooled
    std::size_t max_head_bytes = 64 * 1024;           // a longer request head is a 400
    std::size_t max_connections_total = 1024;
    std::size_t max_connections_per_client = 64;
    std::size_t max_uploads_total = 32;
    std::size_t max_uploads_per_client = 4;
    std::chrono::milliseconds stall_timeout{30000};  // silence allowed while a body is being received
    std::chrono::milliseconds head_timeout{10000};   // time a connection has to send a whole head
};

// Connections and uploads per client key, in total. Thread-safe.
//
// A connection waiting for its next head is idle: when the total is reached, the one idle the longest gives
// its place to the newcomer (it is closed), so sockets that send nothing cannot lock everyone out.
class IntakeCounters {
public:
    enum class Admission { Admitted, ClientFull, TotalFull };

    explicit IntakeCounters(IntakeLimits limits) : limits_(limits) {}
    const IntakeLimits& limits() const { return limits_; }

    // evict is called (under no lock of ours held by the caller's thread) when the connection must give way.
    Admission open_connection(std::uint64_t id, const std::string& client, std::function<void()> evict);
    void set_idle(std::uint64_t id, bool idle);
    void close_connection(std::uint64_t id);
    std::size_t connections_open() const;

    Admission begin_upload(const std::string& client);
    void end_upload(const std::string& client);
    std::size_t uploads_in_flight() const;

private:
    // How many of one thing (connections, uploads) each client holds, and all together.
    struct Tally {
        std::map<std::string, std::size_t, std::less<>> per_client;
        std::size_t total = 0;
        Admission admit(const std::string& client, std::size_t client_cap, std::size_t total_cap);
        void release(const std::string& client);
    };
    struct Connection {
        std::string client;
        std::function<void()> evict;
        std::uint64_t idle_since = 0;  // 0: busy; else its place in the idle order
    };

    IntakeLimits limits_;
    mutable std::mutex mutex_;
    Tally connections_;
    Tally uploads_;
    std::map<std::uint64_t, Connection> open_;
    std::map<std::uint64_t, std::uint64_t> idle_;  // idle order -> connection id
    std::uint64_t idle_clock_ = 0;
};

}  // namespace plyv::service
