/*
 * Tests bits 0 to 25 of the system's drive mask as letters A to Z; a failed call gives 0 and so an
 * empty list.
 */
#include "volume/DrivesWin32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vellimar {

std::vector<std::string> RemovableDrives()
{
    std::vector<std::string> drives;
    const DWORD present = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(present & (DWORD{1} << i)))
            continue;
        // GetDriveTypeW wants the trailing backslash.
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', L'\0'};
        if (::GetDriveTypeW(root) == DRIVE_REMOVABLE)
            drives.push_back(std::string{static_cast<char>('A' + i), ':'});
    }
    return drives;
}

} // namespace vellimar
