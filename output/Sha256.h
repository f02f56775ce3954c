// SHA-256 of a saved file's bytes: the map of a run names each file it saved by it, so that a later
// run can tell the file in the save folder is still the one it wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vellimar {

class Sha256 {
public:
    Sha256();
    // Whether the processor's own SHA-256 instructions are used where it has them (the default);
    // off, the portable rounds are used, so that a test can hold one against the other.
    void UseProcessorRounds(bool use) { useExtensions_ = use; }
    void Update(const std::uint8_t* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is spent after it.
    std::string HexDigest();

private:
    void Block(const std::uint8_t* block);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
    bool useExtensions_ = true;
};

std::string Sha256Hex(const std::uint8_t* data, std::size_t size);
// The digest of the file's bytes; nothing when it cannot be read whole.
std::optional<std::string> FileSha256(const std::filesystem::path& file);

} // namespace vellimar
