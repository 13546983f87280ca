// Base64 text of bytes (the standard alphabet with "+" and "/", padded with "="), as data
// addresses and the pages' icons carry them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brisko {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace brisko
