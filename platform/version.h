#pragma once
// The program's version, from the build (the CMake project version).
inline constexpr const char kSorbeckVersion[] = SORBECK_VERSION;
