/*
 * Tests bundles made from plain folders: only an existing folder gives a bundle, its executable is
 * the library named after the folder without its extension, and auxiliary executables are looked
 * up in the folder first and then in its bin folder. Every test builds its tree in a fresh
 * temporary folder, and the bundle URL is checked against the folder's path.
 */
#include "Platform/CoreFoundation/CFBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/Files/TempFolder.h"

namespace {

CFURLRef URLForPath(const std::string &path, bool isDirectory)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path.data()),
                                                   static_cast<CFIndex>(path.size()), isDirectory);
}

// Reads the path back through a fixed buffer; the expected paths carry no trailing slash.
std::string PathOf(CFURLRef url)
{
    UInt8 buffer[PATH_MAX];
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
    return reinterpret_cast<char *>(buffer);
}

CFBundleRef BundleAt(const std::string &path)
{
    CFURLRef url = URLForPath(path, true);
    CFBundleRef bundle = CFBundleCreate(nullptr, url);
    CFRelease(url);
    return bundle;
}

void WriteFile(const std::string &path, mode_t mode)
{
    // Writes a shell script and sets its mode with chmod, so the umask cannot change the bits
    // under test.
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(CFBundle, IsAFolder)
{
    TempFolder folder;
    std::ofstream(folder / "file") << "x";
    // A regular file and a missing path both give no bundle.
    EXPECT_EQ(BundleAt(folder / "file"), nullptr);
    EXPECT_EQ(BundleAt(folder / "missing"), nullptr);

    CFBundleRef bundle = BundleAt(folder.path());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(CFGetTypeID(bundle), CFBundleGetTypeID());
    CFURLRef url = CFBundleCopyBundleURL(bundle);
    EXPECT_EQ(PathOf(url), folder.path());
    CFRelease(url);
    // No executable of its name inside: nothing to load, no symbol to find.
    EXPECT_FALSE(CFBundleLoadExecutable(bundle));
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("HalvaneTestFrameworkAnswer")), nullptr);
    CFRelease(bundle);
}

TEST(CFBundle, LoadsTheLibraryNamedAfterTheFolder)
{
    TempFolder folder;
    const std::string framework = folder / "TestKit.framework";
    ASSERT_TRUE(std::filesystem::create_directory(framework));
    // Copied under the folder name without its extension, so TestKit.framework loads TestKit.
    std::filesystem::copy_file(HALVANE_TEST_FRAMEWORK, framework + "/TestKit");

    CFBundleRef bundle = BundleAt(framework);
    ASSERT_NE(bundle, nullptr);
    EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
    ASSERT_TRUE(CFBundleLoadExecutable(bundle));
    // Loading a second time also reports success.
    EXPECT_TRUE(CFBundleLoadExecutable(bundle));
    auto answer = reinterpret_cast<int (*)()>(
        CFBundleGetFunctionPointerForName(bundle, CFSTR("HalvaneTestFrameworkAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchFunction")), nullptr);
    CFRelease(bundle);

    // A file of the right name that is no library does not load.
    const std::string broken = folder / "Broken.framework";
    ASSERT_TRUE(std::filesystem::create_directory(broken));
    WriteFile(broken + "/Broken", 0755);
    CFBundleRef brokenBundle = BundleAt(broken);
    ASSERT_NE(brokenBundle, nullptr);
    // The script has the right name and is executable, yet it is no library, so loading fails.
    EXPECT_FALSE(CFBundleLoadExecutable(brokenBundle));
    CFRelease(brokenBundle);
}

TEST(CFBundle, FindsAuxiliaryExecutablesInItsFolderThenInBin)
{
    TempFolder folder;
    ASSERT_EQ(mkdir((folder / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "dir").c_str(), 0755), 0);
    WriteFile(folder / "top", 0755);
    WriteFile(folder / "both", 0755);
    WriteFile(folder / "bin/both", 0755);
    // Executable for the owner only, which still counts.
    WriteFile(folder / "bin/inner", 0700);
    WriteFile(folder / "plain", 0644);
    WriteFile(folder / "bin/plain", 0644);

    CFBundleRef bundle = BundleAt(folder.path());
    ASSERT_NE(bundle, nullptr);
    // "both" resolves to the folder copy before bin's; non-executable files, folders, and names
    // with a slash, "..", or nothing at all give no URL.
    const struct {
        CFStringRef name;
        std::string expected; // empty: none
    } cases[] = {
        {CFSTR("top"), folder / "top"},
        {CFSTR("both"), folder / "both"},
        {CFSTR("inner"), folder / "bin/inner"},
        {CFSTR("plain"), ""},
        {CFSTR("dir"), ""},
        {CFSTR("missing"), ""},
        {CFSTR("bin/inner"), ""},
        {CFSTR(".."), ""},
        {CFSTR(""), ""},
    };
    for (const auto &c : cases) {
        CFURLRef url = CFBundleCopyAuxiliaryExecutableURL(bundle, c.name);
        if (c.expected.empty()) {
            EXPECT_EQ(url, nullptr) << CFStringGetUTF8Bytes(c.name, nullptr);
        } else {
            ASSERT_NE(url, nullptr) << c.expected;
            EXPECT_EQ(PathOf(url), c.expected);
            // The returned URL names a file, not a folder.
            EXPECT_FALSE(CFURLHasDirectoryPath(url));
            CFRelease(url);
        }
    }
    CFRelease(bundle);
}

} // namespace
