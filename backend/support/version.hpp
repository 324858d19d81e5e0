// The program's version, as the build sets it from the project's own version number.
#pragma once

#ifndef PLYV_PROGRAM_VERSION
#error "PLYV_PROGRAM_VERSION comes from the build (backend/CMakeLists.txt)"
#endif

namespace plyv {

inline constexpr const char* PROGRAM_VERSION = PLYV_PROGRAM_VERSION;

}  // namespace plyv
