// Random bytes from the operating system's cryptographic generator, for anything an attacker must not guess.
#pragma once

#include <cstddef>

namespace plyv::os_random {

// Fills the buffer; std::system_error when the system cannot supply the bytes (never a weaker fallback).
void fill(void* buffer, std::size_t size);

}  // namespace plyv::os_random
