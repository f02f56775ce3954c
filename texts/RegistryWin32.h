// The settings store on Windows: values under a key of the current user's registry, with the types
// and defaults of the settings operations (Settings.h). Each call opens the key, does its one read or
// write and closes it again. Plain C++ over the Win32 registry calls, so that the store is built and
// tested without Qt; Settings.h is a thin layer over it in the window program.
#pragma once

#include <cstdint>
#include <string>

namespace vellimar::registry {

// Whether the value exists, of whatever type.
bool ValueExists(const std::wstring& key, const std::wstring& name);
// REG_SZ or REG_EXPAND_SZ (not expanded); empty when the key or value is missing or of another type.
std::wstring ReadString(const std::wstring& key, const std::wstring& name);
// REG_DWORD; 0 when the key or value is missing or of another type.
std::int32_t ReadInteger(const std::wstring& key, const std::wstring& name);
// REG_DWORD not 0; true when the key or value is missing or of another type.
bool ReadBool(const std::wstring& key, const std::wstring& name);
// Stores 1 or 0 as REG_DWORD, creating the key and its parents; nothing when the key cannot be made.
void WriteBool(const std::wstring& key, const std::wstring& name, bool value);

// The user's desktop folder as the shell knows it; empty when the shell has none.
std::wstring DesktopFolder();

} // namespace vellimar::registry
