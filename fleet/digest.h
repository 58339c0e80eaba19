// SHA-256, for naming the script a unit was sent: the record keeps its hash,
// so two shifts that flashed with different scripts can be told apart.
#pragma once

#include <string>

namespace fleet {

// The SHA-256 of `data`, 64 lower-case hex digits.
std::string sha256_hex(const std::string& data);

}  // namespace fleet
