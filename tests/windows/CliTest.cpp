// vellimar-cli.exe end to end under Windows: a card linked as a drive, its deleted photos restored
// byte for byte into a folder, and the summary and exit status a user sees.
#include "WineCards.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>

namespace vellimar {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    // Keeps this value when the process cannot be started, so such a run matches neither the 0 nor
    // the 2 that the tests expect.
    DWORD Exit = 0xFFFFFFFF;
    std::string Out;
    std::string Err;
};

// Taken from the running test program, so the companion must lie beside it and the current
// directory plays no part.
fs::path ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

// Keeps an argument with a space in it, such as the folder "Restored photos", as one argument of
// the child.
std::wstring Quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

// Runs the companion with `args`, its standard output and error going to files of `work`.
Outcome RunCli(const std::vector<std::wstring>& args, const fs::path& work)
{
    const fs::path cli = ProgramFolder() / VELLIMAR_CLI;
    std::wstring command = Quoted(cli.wstring());
    for (const std::wstring& a : args)
        command += L" " + Quoted(a);
    // The child can write to the two files only if their handles are inheritable, which takes both
    // TRUE here and TRUE for bInheritHandles in CreateProcessW.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const fs::path outFile = work / "stdout.txt";
    const fs::path errFile = work / "stderr.txt";
    HANDLE out = ::CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = ::CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag Windows ignores the three handles set below.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    Outcome o;
    // CreateProcessW may write into its command line, so it gets a modifiable copy with its own
    // terminator.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        ::WaitForSingleObject(pi.hProcess, 240000);
        ::GetExitCodeProcess(pi.hProcess, &o.Exit);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(out);
    ::CloseHandle(err);
    const auto text = [](const fs::path& file) {
        const std::vector<std::uint8_t> bytes = wine::ReadAll(file);
        return std::string(bytes.begin(), bytes.end());
    };
    o.Out = text(outFile);
    o.Err = text(errFile);
    return o;
}

TEST(CompanionOnWindows, RestoresACardsPhotosByteForByte)
{
    for (const wine::WineCard& card : {wine::Fat32Card, wine::Fat16Card}) {
        SCOPED_TRACE(card.Name);
        const auto deleted = wine::DeletedPhotosOf(card);
        ASSERT_FALSE(deleted.empty());
        wine::TempFolder work(std::string("cli-") + card.Name);
        // A folder below the work folder, so that stdout.txt and stderr.txt are not counted among
        // the restored photos.
        const fs::path restored = work.Path() / "Restored photos";
        const Outcome o = RunCli({fs::u8path(card.Drive).wstring(), restored.wstring()}, work.Path());
        EXPECT_EQ(o.Exit, 0u) << o.Out << o.Err;
        EXPECT_NE(o.Out.find("Restored: " + std::to_string(deleted.size())), std::string::npos) << o.Out;
        EXPECT_NE(o.Out.find("Skipped as damaged: 0"), std::string::npos) << o.Out;
        ASSERT_TRUE(fs::is_directory(restored));
        // Deleting a file on FAT overwrites the first byte of its short name in the directory, so
        // that letter is lost. Both sides go through the same function, which leaves the rest of
        // the name and the bytes to compare.
        EXPECT_EQ(wine::ShortNamesFromSecondLetter(wine::FilesIn(restored)), wine::ShortNamesFromSecondLetter(deleted));
    }
}

TEST(CompanionOnWindows, DeepModeSavesEveryPhotoInFreeSpace)
{
    const wine::WineCard& card = wine::Fat16Card;
    wine::TempFolder work("cli-deep");
    const fs::path restored = work.Path() / "deep";
    const Outcome o = RunCli({L"--mode", L"deep", fs::u8path(card.Drive).wstring(), restored.wstring()}, work.Path());
    EXPECT_EQ(o.Exit, 0u) << o.Out << o.Err;
    // Only the number of photos is compared here, not their names or bytes.
    EXPECT_EQ(wine::FilesIn(restored).size(), wine::DeletedPhotosOf(card).size());
}

TEST(CompanionOnWindows, AMissingDriveIsADriveReadingError)
{
    wine::TempFolder work("cli-missing");
    // Relies on no drive Q: being present on the machine that runs the tests.
    const Outcome o = RunCli({L"Q:", (work.Path() / "out").wstring()}, work.Path());
    EXPECT_EQ(o.Exit, 2u);
    EXPECT_NE(o.Err.find("Drive reading error!"), std::string::npos) << o.Err;
    EXPECT_FALSE(fs::exists(work.Path() / "out")) << "nothing is made for a source that cannot be read";
}

} // namespace
} // namespace vellimar
