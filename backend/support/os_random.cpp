// getrandom(2) on Linux, BCryptGenRandom on Windows: no user-space generator state to copy or predict.
#include "backend/support/os_random.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#pragma comment(lib, "bcrypt")
#else
#include <sys/random.h>
#endif

namespace plyv::os_random {

void fill(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
#ifdef _WIN32
    // The system-preferred flag requires the algorithm handle to be null, so there is no provider
    // to open or close here.
    NTSTATUS status = BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
#else
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what arrived until
    // nothing is left; a size of zero makes no call at all.
    while (size > 0) {
        ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            // A signal arrived before any byte was written, so out and size still hold and the
            // same request is repeated.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
#endif
}

}  // namespace plyv::os_random
