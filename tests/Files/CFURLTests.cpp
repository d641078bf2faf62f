/*
 * Tests file URLs: how paths are escaped into URL text and read back, which strings are refused,
 * how relative strings resolve against a base or the current folder, appending components, the
 * buffer size needed for a path, and reading a whole file through a URL. Each case goes both ways,
 * from path to URL and from URL text back to the same URL or path.
 */
#include "Platform/CoreFoundation/CFURL.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/Files/TempFolder.h"

namespace {

// Copies the string's UTF-8 bytes using the length returned with them.
std::string Text(CFStringRef string)
{
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(string, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

// Fails the test when the path does not fit the PATH_MAX buffer.
std::string FileSystemPath(CFURLRef url)
{
    UInt8 buffer[PATH_MAX];
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
    return reinterpret_cast<char *>(buffer);
}

CFURLRef URLForPath(const std::string &path, bool isDirectory)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path.data()),
                                                   static_cast<CFIndex>(path.size()), isDirectory);
}

// Space, %, ?, # and non-ASCII bytes are escaped byte by byte, while the kept set passes
// unchanged. Repeated slashes collapse, and a directory URL ends in a slash that the file system
// path drops, root excepted.
TEST(CFURL, PathsBecomeEscapedFileURLs)
{
    const struct {
        const char *path;
        bool isDirectory;
        const char *string;
        const char *fileSystemPath;
    } cases[] = {
        {"/tmp/a b", false, "file:///tmp/a%20b", "/tmp/a b"},
        {"/tmp/dir/", true, "file:///tmp/dir/", "/tmp/dir"},
        {"/tmp/dir", true, "file:///tmp/dir/", "/tmp/dir"},
        {"//a//b///", false, "file:///a/b", "/a/b"},
        {"/", false, "file:///", "/"},
        {"/x/100%/\xC3\xA9?#", false, "file:///x/100%25/%C3%A9%3F%23", "/x/100%/\xC3\xA9?#"},
        {"/keep/-._~!$&'()*+,;=:@", false, "file:///keep/-._~!$&'()*+,;=:@", "/keep/-._~!$&'()*+,;=:@"},
    };
    for (const auto &c : cases) {
        CFURLRef url = URLForPath(c.path, c.isDirectory);
        ASSERT_NE(url, nullptr) << c.path;
        EXPECT_EQ(Text(CFURLGetString(url)), c.string);
        EXPECT_EQ(FileSystemPath(url), c.fileSystemPath);
        CFStringRef copied = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
        ASSERT_NE(copied, nullptr);
        EXPECT_EQ(Text(copied), c.fileSystemPath);
        CFRelease(copied);

        // The text reads back as the same URL.
        CFURLRef reread = CFURLCreateWithString(nullptr, CFURLGetString(url), nullptr);
        ASSERT_NE(reread, nullptr) << c.string;
        EXPECT_TRUE(CFEqual(url, reread));
        CFRelease(reread);
        CFRelease(url);
    }
}

TEST(CFURL, RelativePathsStartAtTheCurrentFolder)
{
    TempFolder folder;
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    CFURLRef url = URLForPath("some/file", false);
    // The current folder is restored before the check, so the relative path was resolved when the
    // URL was made.
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_NE(url, nullptr);
    char resolved[PATH_MAX];
    // Compared with the resolved folder, which is what the current folder reports after chdir.
    ASSERT_NE(realpath(folder.path().c_str(), resolved), nullptr);
    EXPECT_EQ(FileSystemPath(url), std::string(resolved) + "/some/file");
    CFRelease(url);
}

TEST(CFURL, RefusesWhatIsNotALocalFilePath)
{
    EXPECT_EQ(URLForPath("", false), nullptr);
    // A path with an embedded NUL byte cannot be a file path.
    EXPECT_EQ(URLForPath(std::string("/a\0b", 4), false), nullptr);
    // Refused: other schemes, a non-local host, a relative file: path, a cut short, non-hex or NUL
    // escape, a query, a fragment, and a relative string with no base.
    for (const char *text : {"http://host/a", "file://host/a", "file:relative", "file:///a%0", "file:///a%zz",
                             "file:///a%00b", "file:///a?query", "file:///a#part", "relative/without/base"}) {
        CFStringRef string = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
        EXPECT_EQ(CFURLCreateWithString(nullptr, string, nullptr), nullptr) << text;
        CFRelease(string);
    }
}

TEST(CFURL, ReadsStringsWithHostsAndBases)
{
    // A file base resolves relative strings against its folder, while a folder URL keeps its last
    // component.
    CFURLRef base = URLForPath("/base/folder/file", false);
    CFURLRef folder = URLForPath("/base/folder", true);
    const struct {
        const char *text;
        CFURLRef base;
        const char *path;
        bool isDirectory;
    } cases[] = {
        {"file://localhost/a%20b/", nullptr, "/a b", true},
        {"FILE:///a", nullptr, "/a", false},
        {"file:/a/b", nullptr, "/a/b", false},
        {"other", base, "/base/folder/other", false},
        {"other/", folder, "/base/folder/other", true},
        {"/top", base, "/top", false},
    };
    for (const auto &c : cases) {
        CFStringRef string = CFStringCreateWithCString(nullptr, c.text, kCFStringEncodingUTF8);
        CFURLRef url = CFURLCreateWithString(nullptr, string, c.base);
        CFRelease(string);
        ASSERT_NE(url, nullptr) << c.text;
        EXPECT_EQ(FileSystemPath(url), c.path) << c.text;
        EXPECT_EQ(static_cast<bool>(CFURLHasDirectoryPath(url)), c.isDirectory) << c.text;
        CFRelease(url);
    }
    CFRelease(base);
    CFRelease(folder);
}

TEST(CFURL, AppendsComponentsAndReportsBufferSizes)
{
    CFURLRef root = URLForPath("/", true);
    CFURLRef folder = URLForPath("/usr/", true);
    CFURLRef inRoot = CFURLCreateCopyAppendingPathComponent(nullptr, root, CFSTR("etc"), true);
    CFURLRef inFolder = CFURLCreateCopyAppendingPathComponent(nullptr, folder, CFSTR("Tool Name"), false);
    ASSERT_NE(inRoot, nullptr);
    ASSERT_NE(inFolder, nullptr);
    EXPECT_EQ(Text(CFURLGetString(inRoot)), "file:///etc/");
    EXPECT_EQ(Text(CFURLGetString(inFolder)), "file:///usr/Tool%20Name");
    EXPECT_FALSE(CFURLHasDirectoryPath(inFolder));

    // "/usr/Tool Name" is 14 bytes and its terminator.
    UInt8 buffer[15];
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(inFolder, true, buffer, 15));
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "/usr/Tool Name");
    // 14 bytes leave no room for the terminator, so the call fails.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(inFolder, true, buffer, 14));

    EXPECT_FALSE(CFEqual(inRoot, inFolder));
    EXPECT_EQ(CFGetTypeID(inRoot), CFURLGetTypeID());
    for (CFURLRef url : {root, folder, inRoot, inFolder}) {
        CFRelease(url);
    }
}

TEST(CFURL, ReadsWholeRegularFilesAndNothingElse)
{
    TempFolder folder;
    std::ofstream(folder / "file") << "contents";
    std::ofstream(folder / "empty");
    ASSERT_EQ(mkdir((folder / "dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    // Sparse: one byte over the limit costs no disk.
    int fd = open((folder / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The size is set one byte past kCFURLMaxResourceSize.
    ASSERT_EQ(ftruncate(fd, kCFURLMaxResourceSize + 1), 0);
    close(fd);

    // A path through a regular file counts as not found; folders, FIFOs and oversized files are
    // refused as improper arguments.
    const struct {
        const char *name;
        SInt32 error;
        const char *contents;
    } cases[] = {
        {"file", 0, "contents"},
        {"empty", 0, ""},
        {"missing", kCFURLResourceNotFoundError, nullptr},
        {"file/below", kCFURLResourceNotFoundError, nullptr},
        {"dir", kCFURLImproperArgumentsError, nullptr},
        {"fifo", kCFURLImproperArgumentsError, nullptr},
        {"huge", kCFURLImproperArgumentsError, nullptr},
    };
    for (const auto &c : cases) {
        CFURLRef url = URLForPath(folder / c.name, false);
        CFDataRef data = nullptr;
        CFDictionaryRef properties = nullptr;
        // Starts at 1, so a success must set it to 0.
        SInt32 error = 1;
        Boolean read = CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, &properties, nullptr, &error);
        EXPECT_EQ(read, c.error == 0) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // Properties are never returned, whether the read succeeds or fails.
        EXPECT_EQ(properties, nullptr);
        if (c.contents != nullptr) {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                  static_cast<size_t>(CFDataGetLength(data))),
                      c.contents);
            CFRelease(data);
        } else {
            EXPECT_EQ(data, nullptr);
        }
        CFRelease(url);
    }
}

} // namespace
