// The drive list on Windows: the drive letters of removable media, and whether a drive can be read.
#include "shell/platform/Drives.h"

#include "volume/DeviceWin32.h"
#include "volume/DrivesWin32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vellimar {

std::vector<DriveEntry> LetterDriveSource::RemovableDrives()
{
    std::vector<DriveEntry> drives;
    for (const std::string& letter : vellimar::RemovableDrives()) {
        if (letter == "A:")
            continue;
        const QString drive = QString::fromStdString(letter);
        drives.push_back({drive, drive});
    }
    return drives;
}

DriveAccess CheckDriveAccess(const QString& drivePath)
{
    // The same open as every read of the scan: the volume handle of a drive ("\\.\E:"), or the
    // image file, shared with whoever else has it open.
    if (drivePath.isEmpty())
        return DriveAccess::NotReady;
    const std::wstring path = RawPathOf(drivePath.toUtf8().toStdString());
    // No message box for a reader without a card: the answer is the error code.
    const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS);
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    const DWORD error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    ::SetErrorMode(oldMode);
    if (error == ERROR_SUCCESS)
        return DriveAccess::Readable;
    return error == ERROR_ACCESS_DENIED ? DriveAccess::NoPermission : DriveAccess::NotReady;
}

} // namespace vellimar
