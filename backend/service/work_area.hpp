// The disk the service writes to: a bounded work area that refuses new work instead of filling up.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "backend/service/http.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/shared_outputs.hpp"

namespace plyv::service {

inline constexpr std::string_view WORK_AREA_FULL = "espace de travail plein — réessayez dans quelques instants";
inline constexpr std::string_view DISK_FULL = "espace disque insuffisant sur le serveur";

// Kept free on the disk beyond what a request reserves, for logs, records and the system.
inline constexpr std::uint64_t DISK_HEADROOM_BYTES = 64ull * 1024 * 1024;

// Stored job outputs plus what requests in flight have reserved, held against MAX_WORK_MB and the
// disk's free space. With a folder the fleet shares, the stored outputs are that folder's (every server's)
// and its disk must have the room too. Thread-safe.
class WorkArea {
public:
    WorkArea(std::filesystem::path tmp_dir, std::uint64_t capacity_bytes, const JobRegistry& jobs,
             const SharedOutputs* shared = nullptr);

    // Returns its bytes to the area when destroyed.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(WorkArea* area, std::uint64_t bytes) : area_(area), bytes_(bytes) {}
        Reservation(Reservation&& other) noexcept
            : area_(std::exchange(other.area_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }
        void release();
        std::uint64_t bytes() const { return bytes_; }

    private:
        WorkArea* area_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // HttpError 503 WORK_AREA_FULL with Retry-After when the area cannot take the bytes (jobs expiring will
    // make room); 507 DISK_FULL when the disk itself lacks them.
    Reservation reserve(std::uint64_t bytes);

    std::uint64_t reserved_bytes() const;
    std::uint64_t capacity_bytes() const { return capacity_; }

private:
    void give_back(std::uint64_t bytes);

    std::filesystem::path tmp_dir_;
    std::uint64_t capacity_;
    const JobRegistry& jobs_;
    const SharedOutputs* shared_;
    mutable std::mutex mutex_;
    std::uint64_t reserved_ = 0;
};

// Whether a failure comes from a full disk or quota (errno ENOSPC or EDQUOT, or a library's text of them).
bool is_out_of_space(const std::exception& error);

// The refusal for a full disk: 507 DISK_FULL, no server path.
HttpError disk_full_error();

}  // namespace plyv::service
