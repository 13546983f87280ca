// UTF-8 text checks: whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), and a lossy form in which every byte that is not becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisko::utf8 {

bool is_valid(std::string_view bytes);

// The length of the well-formed character at the start of `bytes`, or 0 when there is none.
std::size_t character_length(std::string_view bytes);

std::string lossy(std::string_view bytes);

}  // namespace brisko::utf8
