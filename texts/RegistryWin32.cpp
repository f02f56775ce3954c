#include "RegistryWin32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vellimar::registry {

namespace {

struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

// The value's type and bytes, read through a key opened read-only; nothing when either is missing.
std::optional<Value> Read(const std::wstring& key, const std::wstring& name)
{
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
        return std::nullopt;
    Value value;
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(h, name.c_str(), nullptr, &value.type, nullptr, &size);
    // The value may grow between the two calls; ask again with the size it reports then.
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 4; ++attempt) {
        value.bytes.resize(size);
        status = ::RegQueryValueExW(h, name.c_str(), nullptr, &value.type, value.bytes.data(), &size);
        if (status == ERROR_MORE_DATA) {
            status = ERROR_SUCCESS;
            continue;
        }
        value.bytes.resize(size);
        break;
    }
    ::RegCloseKey(h);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> Dword(const std::optional<Value>& value)
{
    if (!value || value->type != REG_DWORD || value->bytes.size() != sizeof(DWORD))
        return std::nullopt;
    const std::vector<BYTE>& b = value->bytes;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

} // namespace

bool ValueExists(const std::wstring& key, const std::wstring& name)
{
    return Read(key, name).has_value();
}

std::wstring ReadString(const std::wstring& key, const std::wstring& name)
{
    const std::optional<Value> value = Read(key, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return {};
    // Stored strings need not end in a zero, and may hold more than one: the text ends at the first.
    std::wstring text(value->bytes.size() / sizeof(wchar_t), L'\0');
    if (!text.empty())
        std::memcpy(text.data(), value->bytes.data(), text.size() * sizeof(wchar_t));
    const std::size_t end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

std::int32_t ReadInteger(const std::wstring& key, const std::wstring& name)
{
    const std::optional<std::uint32_t> number = Dword(Read(key, name));
    return number ? static_cast<std::int32_t>(*number) : 0;
}

bool ReadBool(const std::wstring& key, const std::wstring& name)
{
    // A value of another type counts as missing: the notice stays on rather than failing.
    const std::optional<std::uint32_t> number = Dword(Read(key, name));
    return number ? *number != 0 : true;
}

void WriteBool(const std::wstring& key, const std::wstring& name, bool value)
{
    HKEY h = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, &h, nullptr) != ERROR_SUCCESS)
        return;
    const DWORD number = value ? 1 : 0;
    ::RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(h);
}

std::wstring DesktopFolder()
{
    PWSTR path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &path)) && path)
        folder = path;
    ::CoTaskMemFree(path);
    return folder;
}

} // namespace vellimar::registry
