// The settings store in the current user's registry: values written by the program are REG_DWORD,
// values of another type read as missing, and a read creates nothing.
#include "texts/RegistryWin32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

namespace vellimar {
namespace {

// Each test has a key of its own below the product's, so tests running side by side and the
// product's own settings stay apart.
std::wstring Key;

// Deletes the key both before and after each test, so values left by a run that was broken off
// cannot reach the next one, and each test starts without a key.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Test names are C++ identifiers in plain ASCII, so widening them character by character
        // is enough.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Key = L"SOFTWARE\\Qarnwell\\Vellimar\\Test-" + std::wstring(name.begin(), name.end());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, Key.c_str());
    }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, Key.c_str()); }

    // Writes through the Windows API rather than the program's own functions, so the reading tests
    // do not depend on WriteBool and can store types it would not write. The key is created if it
    // is missing.
    static void Store(const std::wstring& name, DWORD type, const void* data, DWORD size)
    {
        HKEY h = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, Key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        ::RegCloseKey(h);
    }
    static void StoreDword(const std::wstring& name, DWORD value) { Store(name, REG_DWORD, &value, sizeof value); }
    static void StoreText(const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ)
    {
        // The size is in bytes and includes the terminator: L"4" is two characters, hence 4 bytes.
        Store(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // RegOpenKeyExW opens only a key that exists, so asking does not create it.
    static bool KeyExists()
    {
        HKEY h = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, Key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return false;
        ::RegCloseKey(h);
        return true;
    }
};

TEST_F(Registry, AMissingKeyGivesTheDefaultsAndIsNotCreated)
{
    EXPECT_EQ(registry::ReadInteger(Key, L"Language"), 0);
    EXPECT_TRUE(registry::ReadBool(Key, L"ScribbetWindow"));
    EXPECT_EQ(registry::ReadString(Key, L"Name"), L"");
    // Checked last, after all three kinds of read had a chance to create the key.
    EXPECT_FALSE(KeyExists());
}

TEST_F(Registry, IntegersAndFlagsAreReadFromDwords)
{
    StoreDword(L"Language", 4);
    StoreDword(L"ScribbetWindow", 0);
    StoreDword(L"GrenfoldWindow", 2);
    // All 32 bits set, which must come back as the signed number -1.
    StoreDword(L"Negative", 0xFFFFFFFFu);
    EXPECT_EQ(registry::ReadInteger(Key, L"Language"), 4);
    EXPECT_EQ(registry::ReadInteger(Key, L"language"), 4) << "value names ignore case";
    EXPECT_FALSE(registry::ReadBool(Key, L"ScribbetWindow"));
    EXPECT_TRUE(registry::ReadBool(Key, L"GrenfoldWindow")) << "any number but 0 is true";
    EXPECT_EQ(registry::ReadInteger(Key, L"Negative"), -1);
    // The key exists by now, so this covers a missing value rather than a missing key; a flag
    // reads as true in both cases.
    EXPECT_TRUE(registry::ReadBool(Key, L"Missing"));
}

TEST_F(Registry, AValueOfAnotherTypeReadsAsMissing)
{
    // The contents are chosen so that converting them would show: "4" would give 4 instead of the
    // default 0, and "0" would give false instead of the default true.
    StoreText(L"Language", L"4");
    StoreText(L"ScribbetWindow", L"0");
    const std::uint64_t wide = 4;
    Store(L"GrenfoldWindow", REG_QWORD, &wide, sizeof wide);
    StoreDword(L"Desktop", 7);
    EXPECT_EQ(registry::ReadInteger(Key, L"Language"), 0);
    EXPECT_TRUE(registry::ReadBool(Key, L"ScribbetWindow"));
    EXPECT_EQ(registry::ReadInteger(Key, L"GrenfoldWindow"), 0);
    EXPECT_EQ(registry::ReadString(Key, L"Desktop"), L"");
}

TEST_F(Registry, StringsAreReadAsStoredAndNotExpanded)
{
    StoreText(L"Plain", L"C:\\Users\\Ann\\Desktop");
    StoreText(L"Expandable", L"%USERPROFILE%\\Desktop", REG_EXPAND_SZ);
    // Two characters without a terminator, 4 bytes in all. The registry stores them as given, so
    // the reader has to find the end from the size.
    const wchar_t unterminated[] = {L'a', L'b'};
    Store(L"Unterminated", REG_SZ, unterminated, sizeof unterminated);
    EXPECT_EQ(registry::ReadString(Key, L"Plain"), L"C:\\Users\\Ann\\Desktop");
    EXPECT_EQ(registry::ReadString(Key, L"Expandable"), L"%USERPROFILE%\\Desktop");
    EXPECT_EQ(registry::ReadString(Key, L"Unterminated"), L"ab");
}

TEST_F(Registry, WritingAFlagCreatesTheKeyWithADword)
{
    ASSERT_FALSE(KeyExists());
    registry::WriteBool(Key, L"GrenfoldWindow", false);
    ASSERT_TRUE(KeyExists());
    DWORD type = REG_NONE;
    // Neither 0 nor 1, so a value that was never filled in cannot pass for a flag.
    DWORD value = 99;
    DWORD size = sizeof value;
    // RRF_RT_ANY accepts every type, so the call reports the type really stored instead of failing
    // on an unexpected one. It also sets size to the bytes returned, 4 for a DWORD, which is still
    // right for the second call below.
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, Key.c_str(), L"GrenfoldWindow", RRF_RT_ANY, &type, &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(registry::ReadBool(Key, L"GrenfoldWindow"));
    EXPECT_TRUE(registry::ReadBool(Key, L"ScribbetWindow")) << "only the value written is stored";

    // A string where the flag is expected is replaced by the number.
    StoreText(L"ScribbetWindow", L"yes");
    // Writing true here and false above covers both numbers, 1 and 0.
    registry::WriteBool(Key, L"ScribbetWindow", true);
    EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, Key.c_str(), L"ScribbetWindow", RRF_RT_ANY, &type, &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 1u);
}

// Uses no registry key of its own and so stands outside the fixture. It needs a user profile whose
// desktop folder exists on disk.
TEST(Desktop, TheShellNamesAnExistingFolder)
{
    const std::wstring desktop = registry::DesktopFolder();
    ASSERT_FALSE(desktop.empty());
    EXPECT_TRUE(std::filesystem::is_directory(desktop));
}

} // namespace
} // namespace vellimar
