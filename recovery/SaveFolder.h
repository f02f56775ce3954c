// Writing into the save folder without ever losing a file: names from the card are made safe, and a
// taken name gets " (2)", " (3)", ... before its extension.
#pragma once

#include <filesystem>
#include <string>

namespace vellimar {

// The file name to write for a name decoded from the card (UTF-8): path separators, control
// characters and names made only of dots become "_", so the name can never leave the folder.
std::string SafeFileName(const std::string& decodedName);

// `folder`/`fileName` when no such file exists, else the first free "name (n).ext".
std::filesystem::path FreePathInFolder(const std::filesystem::path& folder, const std::string& fileName);

} // namespace vellimar
