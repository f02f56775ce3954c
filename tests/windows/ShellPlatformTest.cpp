// The window's platform layer on Windows, under Wine: the drive list from the drive letters, the
// check before a scan, the device-change message, the single copy over a named pipe, the data
// folder beside the program and the paths handed to the engine. The window script links the cards
// as removable drives: E: (FAT32) and A: (FAT16) before this runs.
#include "WineCards.h"
#include "shell/platform/DeviceMonitor.h"
#include "shell/platform/Drives.h"
#include "shell/platform/NativePath.h"
#include "shell/platform/ProgramFolder.h"
#include "shell/platform/SingleInstance.h"
#include "volume/DrivesWin32.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vellimar {
namespace {

// Runs the event loop until `done` holds or `ms` have passed.
template <typename Done>
bool SpinUntil(Done done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::Sleep(10);
    }
    return done();
}

void Spin(int ms)
{
    SpinUntil([] { return false; }, ms);
}

bool Listed(const std::vector<DriveEntry>& drives, const QString& name)
{
    return std::any_of(drives.begin(), drives.end(), [&](const DriveEntry& d) { return d.Name == name; });
}

TEST(LetterDrives, ListsRemovableDrivesByLetterWithoutAOrFixedDrives)
{
    // The prefix has A: and E: as removable drives: the system lists both, the window only E:.
    const std::vector<std::string> system = RemovableDrives();
    ASSERT_NE(std::find(system.begin(), system.end(), "A:"), system.end()) << "A: is not set up as removable";
    const std::vector<DriveEntry> drives = LetterDriveSource().RemovableDrives();
    ASSERT_TRUE(Listed(drives, QStringLiteral("E:")));
    EXPECT_FALSE(Listed(drives, QStringLiteral("A:")));
    EXPECT_FALSE(Listed(drives, QStringLiteral("C:")));
    for (const DriveEntry& d : drives) {
        EXPECT_EQ(d.Path, d.Name); // "E:" is shown and read as such
        EXPECT_EQ(d.Name.size(), 2);
        EXPECT_TRUE(d.Name.endsWith(QLatin1Char(':')));
    }
    EXPECT_TRUE(std::is_sorted(drives.begin(), drives.end(),
                               [](const DriveEntry& a, const DriveEntry& b) { return a.Name < b.Name; }));
}

struct AccessCase {
    const char* Name;
    QString Path;
    DriveAccess Expected;
};

TEST(DriveCheck, NamesWhetherTheDriveCanBeRead)
{
    const QString image = QString::fromStdWString(wine::ImageOf(wine::Fat32Card).wstring());
    const AccessCase cases[] = {
        {"card drive", QStringLiteral("E:"), DriveAccess::Readable},
        {"card image file", image, DriveAccess::Readable},
        {"drive that is not there", QStringLiteral("Q:"), DriveAccess::NotReady},
        {"image file that is not there", image + QStringLiteral(".missing"), DriveAccess::NotReady},
        {"empty", QString(), DriveAccess::NotReady},
    };
    for (const AccessCase& c : cases)
        EXPECT_EQ(CheckDriveAccess(c.Path), c.Expected) << c.Name;
}

TEST(DeviceMessage, OneChangePerBurstOfDeviceChangeMessages)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("device change"));
    window.resize(100, 100);
    window.show();
    DeviceMonitor monitor;
    ASSERT_TRUE(monitor.Active());
    int changes = 0;
    QObject::connect(&monitor, &DeviceMonitor::DeviceChanged, [&] { ++changes; });
    const HWND hwnd = reinterpret_cast<HWND>(window.winId());

    Spin(1500); // nothing changes by itself, the drive-letter look included
    EXPECT_EQ(changes, 0);
    ::SendMessageW(hwnd, WM_USER + 1, 0, 0);
    Spin(300);
    EXPECT_EQ(changes, 0);

    // Every window of the program gets the message of one change: the window hears of it once.
    for (int i = 0; i < 3; ++i)
        ::SendMessageW(hwnd, WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, 0);
    EXPECT_TRUE(SpinUntil([&] { return changes > 0; }, 3000));
    Spin(500);
    EXPECT_EQ(changes, 1);

    // A posted one (through the event loop's own queue) counts too. Only the kinds without a
    // pointer may be posted; the system sends the others.
    ASSERT_TRUE(::PostMessageW(hwnd, WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, 0));
    EXPECT_TRUE(SpinUntil([&] { return changes == 2; }, 3000));
}

TEST(SingleCopy, SecondCopyWakesTheFirstOverTheUsersPipe)
{
    const QString channel = DefaultInstanceChannel();
    wchar_t user[257] = {};
    DWORD size = 257;
    ASSERT_TRUE(::GetUserNameW(user, &size));
    EXPECT_TRUE(channel.endsWith(QString::fromWCharArray(user))) << channel.toStdString();
    EXPECT_FALSE(channel.contains(QLatin1Char('\\')));

    // The waking copy waits for the answer, which needs this thread's event loop: it runs apart.
    const auto wakeFromAnotherThread = [&channel] {
        std::atomic<bool> done{false};
        bool answered = false;
        std::thread waker([&] {
            answered = SingleInstance(channel).WakeRunningCopy(3000);
            done = true;
        });
        const bool finished = SpinUntil([&] { return done.load(); }, 10000);
        waker.join();
        return finished && answered;
    };

    auto first = std::make_unique<SingleInstance>(channel);
    ASSERT_EQ(first->Begin({}, 1000), SingleInstance::Start::First);
    int woken = 0;
    QObject::connect(first.get(), &SingleInstance::WakeUpRequested, [&] { ++woken; });
    SingleInstance second(channel);
    EXPECT_EQ(second.TakeLock(), SingleInstance::Claim::HeldElsewhere);
    EXPECT_TRUE(wakeFromAnotherThread());
    EXPECT_EQ(woken, 1);

    first->StopListening();
    EXPECT_FALSE(wakeFromAnotherThread());
    first.reset();
    EXPECT_EQ(second.TakeLock(), SingleInstance::Claim::Taken);
}

TEST(ProgramData, FoundBesideTheProgram)
{
    QTemporaryDir program;
    ASSERT_TRUE(QDir(program.path()).mkpath(QStringLiteral("Languages")));
    EXPECT_EQ(FindProgramFolder(program.path()), QDir::cleanPath(program.path()) + QLatin1Char('/'));
    EXPECT_EQ(WithTrailingSlash(QStringLiteral("C:\\Photos\\")), QStringLiteral("C:\\Photos\\"));
    EXPECT_EQ(WithTrailingSlash(QStringLiteral("C:\\Photos")), QStringLiteral("C:\\Photos/"));
}

TEST(EnginePaths, KeepNamesOutsideTheAnsiCodePage)
{
    // A desktop folder under a user's name in another script: the ANSI code page cannot hold it.
    QTemporaryDir tmp;
    const QString folder = QDir::toNativeSeparators(tmp.filePath(QString::fromUtf8("Фото 写真 ü")));
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::filesystem::path path = FolderPath(folder);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(FolderText(path), folder);
    {
        std::ofstream out(path / L"photo.jpg", std::ios::binary);
        out << "x";
    }
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("\\photo.jpg")));
    // A drive or image path goes to the engine as UTF-8.
    EXPECT_EQ(DrivePathBytes(QString::fromUtf8("Z:\\карта.img")), std::string("Z:\\карта.img"));
}

} // namespace
} // namespace vellimar

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
