// New files in the save folder, written from a buffer or straight from the card in pieces (a
// video is never held in memory whole).
#pragma once

#include "formats/Format.h"
#include "output/SaveFolder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vellimar {

enum class NewFileResult {
    Written,
    SourceShort, // the source gave fewer bytes than `length`: nothing is left behind
    WriteFailed, // the save folder refused it: `error` names the cause, nothing is left behind
    Stopped,     // `goOn` said no between two pieces: nothing is left behind
};

// Bytes copied from the source at a time.
constexpr std::size_t CopyPiece = std::size_t{256} << 10;

// Bytes [0, length) of `source` written as a new file in `folder` under `name` (a taken name
// gets a number, recorded in `renames`). `goOn`, where given, is asked before every piece after
// the first, so that a stop asked for during a long copy takes effect at once.
NewFileResult WriteNewFile(const std::filesystem::path& folder, const std::string& name, ByteSource& source,
                           std::uint64_t length, std::filesystem::path& file, std::string& error,
                           std::vector<RenamedFile>& renames, const std::function<bool()>& goOn = {});

// The same for bytes in memory; false only when the save folder refused them.
bool WriteNewFile(const std::filesystem::path& folder, const std::string& name, const std::uint8_t* data,
                  std::size_t size, std::filesystem::path& file, std::string& error, std::vector<RenamedFile>& renames);

} // namespace vellimar
