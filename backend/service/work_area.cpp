// Work-area accounting: reservations per request, stored outputs from the registry, the disk's free space.
#include "backend/service/work_area.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "backend/service/limits.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {

// Admits work by its size in bytes. reserve() holds stored outputs plus open reservations against
// the capacity, then checks the free disk space, and returns a Reservation that hands its bytes
// back through give_back() when released or destroyed. The registry and shared folder are not
// owned and must outlive the area, which in turn must outlive its reservations.
WorkArea::WorkArea(std::filesystem::path tmp_dir, std::uint64_t capacity_bytes, const JobRegistry& jobs,
                   const SharedOutputs* shared)
    : tmp_dir_(std::move(tmp_dir)), capacity_(capacity_bytes), jobs_(jobs), shared_(shared) {}

WorkArea::Reservation& WorkArea::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        area_ = std::exchange(other.area_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void WorkArea::Reservation::release() {
    if (WorkArea* area = std::exchange(area_, nullptr)) area->give_back(std::exchange(bytes_, 0));
}

WorkArea::Reservation WorkArea::reserve(std::uint64_t bytes) {
    const std::uint64_t stored = shared_ ? shared_->stored_bytes() + jobs_.stored_bytes() : jobs_.stored_bytes();
    {
        std::lock_guard lock(mutex_);
        // With capacity 100, 60 stored and 30 reserved, a request for 10 fits exactly and 11 is
        // refused. Check and addition share one lock, so two requests cannot both claim the last
        // bytes.
        if (stored + reserved_ + bytes > capacity_) {
            throw retry_later(RefusalKind::busy, "work-area-full", BUSY_RETRY_AFTER_SECONDS);
        }
        reserved_ += bytes;
    }
    // Created before the disk check, so a refusal below returns the bytes through its destructor.
    Reservation reservation(this, bytes);
    // The work happens in tmp_dir; a fleet's outputs then land on the shared folder's disk.
    const std::filesystem::path* shared_root = shared_ ? &shared_->root() : nullptr;
    for (const std::filesystem::path* dir : {static_cast<const std::filesystem::path*>(&tmp_dir_), shared_root}) {
        if (!dir) continue;
        std::error_code ec;
        auto space = std::filesystem::space(*dir, ec);
        // A disk whose free space cannot be read is not a reason to refuse.
        if (!ec && space.available < bytes + DISK_HEADROOM_BYTES) throw disk_full_error();
    }
    return reservation;
}

std::uint64_t WorkArea::reserved_bytes() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

void WorkArea::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Capped so the unsigned total cannot wrap below zero.
    reserved_ -= std::min(bytes, reserved_);
}

bool is_out_of_space(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const int value = system->code().value();
        // The number means an errno only in these categories.
        if (system->code().category() == std::generic_category() || system->code().category() == std::system_category()) {
            if (value == ENOSPC) return true;
#ifdef EDQUOT
            if (value == EDQUOT) return true;
#endif
        }
    }
    const std::string message = error.what();
#ifdef EDQUOT
    if (text::contains(message, std::strerror(EDQUOT))) return true;
#endif
    return text::contains(message, std::strerror(ENOSPC));
}

HttpError disk_full_error() { return HttpError(RefusalKind::storage_full, "disk-full"); }

}  // namespace plyv::service
