// Names as the file systems store them, turned into UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

// Appends the code point `cp` to `out` as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::vector<std::uint16_t>& units);

} // namespace vellimar
