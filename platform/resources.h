#pragma once
// The program's own resources by type and number, e.g. LoadResource("WAVE", 347).
// An unknown resource gives an empty vector.
#include <cstdint>
#include <vector>

std::vector<std::uint8_t> LoadResource(const char* type, int id);
