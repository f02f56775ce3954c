#include "SaveFolder.h"

#include <system_error>

namespace vellimar {

namespace {

// Longest name written, in bytes: below the usual 255-byte limit with room for " (n)".
constexpr std::size_t MaxNameBytes = 240;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Splits at the last dot that is not the first character: "IMG.JPG" -> "IMG" + ".JPG".
void SplitExtension(const std::string& name, std::string& stem, std::string& ext)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

std::string CutToBytes(const std::string& s, std::size_t bytes)
{
    if (s.size() <= bytes)
        return s;
    std::size_t n = bytes;
    while (n > 0 && IsContinuationByte(s[n]))
        --n;
    return s.substr(0, n);
}

bool Taken(const std::filesystem::path& p)
{
    std::error_code ec;
    // symlink_status: a dangling link counts as taken too.
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

} // namespace

std::string SafeFileName(const std::string& decodedName)
{
    std::string name;
    name.reserve(decodedName.size());
    for (char c : decodedName) {
        const auto b = static_cast<unsigned char>(c);
        name.push_back(c == '/' || c == '\\' || b < 0x20 || b == 0x7F ? '_' : c);
    }
    if (name.find_first_not_of('.') == std::string::npos)
        return "_"; // "", ".", ".." and the like would name the folder itself or its parent
    if (name.size() > MaxNameBytes) {
        std::string stem;
        std::string ext;
        SplitExtension(name, stem, ext);
        if (ext.size() > MaxNameBytes / 2)
            ext = CutToBytes(ext, MaxNameBytes / 2);
        name = CutToBytes(stem, MaxNameBytes - ext.size()) + ext;
    }
    return name;
}

std::filesystem::path FreePathInFolder(const std::filesystem::path& folder, const std::string& fileName)
{
    std::filesystem::path candidate = folder / fileName;
    if (!Taken(candidate))
        return candidate;
    std::string stem;
    std::string ext;
    SplitExtension(fileName, stem, ext);
    for (unsigned long n = 2;; ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!Taken(candidate))
            return candidate;
    }
}

} // namespace vellimar
