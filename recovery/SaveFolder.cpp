#include "SaveFolder.h"

#include <cctype>
#include <cstring>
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

// Characters Windows refuses in a name. ':' would also name a drive ("C:x" leaves the folder) or an
// alternate stream of another file; the others are refused by the system.
bool ForbiddenOnWindows(char c)
{
#ifdef _WIN32
    return std::strchr(":*?\"<>|", c) != nullptr && c != '\0';
#else
    (void)c;
    return false;
#endif
}

#ifdef _WIN32
// Windows drops trailing dots and spaces from a name, and the device names (CON, NUL, COM1, ...)
// name devices in every folder, with any extension: such a name is made an ordinary one.
void MakeWindowsName(std::string& name)
{
    for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it)
        *it = '_';
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = false;
    for (const char* d : devices)
        device = device || base == d;
    if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
        base[3] <= '9')
        device = true;
    if (device)
        name.insert(0, "_");
}
#endif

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
        name.push_back(c == '/' || c == '\\' || b < 0x20 || b == 0x7F || ForbiddenOnWindows(c) ? '_' : c);
    }
#ifdef _WIN32
    MakeWindowsName(name);
#endif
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
    // Names are UTF-8: u8path keeps them whole where the system's paths are not (Windows).
    std::filesystem::path candidate = folder / std::filesystem::u8path(fileName);
    if (!Taken(candidate))
        return candidate;
    std::string stem;
    std::string ext;
    SplitExtension(fileName, stem, ext);
    for (unsigned long n = 2;; ++n) {
        candidate = folder / std::filesystem::u8path(stem + " (" + std::to_string(n) + ")" + ext);
        if (!Taken(candidate))
            return candidate;
    }
}

} // namespace vellimar
