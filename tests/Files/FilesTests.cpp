/*
 * Tests a file-manager layer built on POSIX calls. The areas covered are folder lookup by domain
 * and type, references to existing items, exclusive creation with name checks, permissions through
 * catalog info, deletion, path and URL round trips, errno mapping and a mount-flag query. Each
 * fixture owns a fresh TempFolder under /tmp, builds its tree there with plain POSIX calls, and
 * checks the library's answers against lstat, stat and realpath. UserDomainTest points
 * XDG_DATA_HOME and XDG_CACHE_HOME into that folder before each test and unsets both after it.
 * FolderTest holds a reference to the temporary folder, which serves as the parent for the
 * creation and lookup calls.
 */
#include "Platform/Files/Files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/Files/TempFolder.h"

namespace {

// Reinterprets the UTF-16 storage as UniChar units without copying. The pointer lives only as long
// as the string and has no terminator, so callers always pass size() next to it.
const UniChar *Units(const std::u16string &name) { return reinterpret_cast<const UniChar *>(name.data()); }

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. On
// failure the test goes on with the zeroed reference.
FSRef RefFor(const std::string &path)
{
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr), noErr) << path;
    return ref;
}

bool Exists(const std::string &path)
{
    struct stat status;
    // lstat, not stat, so a link counts as existing even when its target is gone, and the link
    // itself is what gets checked.
    return lstat(path.c_str(), &status) == 0;
}

mode_t ModeOf(const std::string &path)
{
    struct stat status;
    // lstat again, so the mode is the entry's own mode and a link is not followed.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// Points the user domain at folders of this test.
class UserDomainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means mkdtemp failed. The assertion stops SetUp before any variable points
        // into a folder that does not exist.
        ASSERT_FALSE(folder_.path().empty());
        // Neither folder is created here. CreatesOnlyWhenAskedAndPrivately depends on data_ being
        // absent at the start.
        data_ = folder_ / "data";
        cache_ = folder_ / "cache";
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    }
    void TearDown() override
    {
        // Both variables are removed rather than restored to any earlier values.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
    }

    TempFolder folder_;
    std::string data_;
    std::string cache_;
};

TEST_F(UserDomainTest, FindsEachFolderOfTheTable)
{
    struct Case {
        short domain;
        OSType type;
        std::string expected;
    };
    // User and appropriate-disk lookups of frameworks and temporary folders land in "halvane"
    // subfolders, while user application support is data_ itself. Local and system lookups give
    // fixed system paths that the test does not create.
    const Case cases[] = {
        {kUserDomain, kFrameworksFolderType, data_ + "/halvane/Frameworks"},
        {kOnAppropriateDisk, kFrameworksFolderType, data_ + "/halvane/Frameworks"},
        {kUserDomain, kApplicationSupportFolderType, data_},
        {kUserDomain, kTemporaryFolderType, cache_ + "/halvane/tmp"},
        {kOnAppropriateDisk, kTemporaryFolderType, cache_ + "/halvane/tmp"},
        {kLocalDomain, kTemporaryFolderType, "/var/tmp"},
        {kLocalDomain, kApplicationSupportFolderType, "/usr/local/share"},
        {kSystemDomain, kApplicationSupportFolderType, "/usr/share"},
    };
    for (const Case &c : cases) {
        FSRef found{};
        // kCreateFolder makes the missing folders under data_ and cache_ as the rows run, so later
        // rows find them already present.
        EXPECT_EQ(FSFindFolder(c.domain, c.type, kCreateFolder, &found), noErr) << c.expected;
        EXPECT_STREQ(found.path, c.expected.c_str());
    }
}

TEST_F(UserDomainTest, FoldersThatDoNotExistAnywhere)
{
    struct Case {
        short domain;
        OSType type;
        OSStatus expected;
    };
    // A domain with no such folder, or a type no domain knows, gives fnfErr. These two domain
    // values give nsvErr instead, which keeps a bad domain apart from a missing folder.
    const Case cases[] = {
        {kNetworkDomain, kFrameworksFolderType, fnfErr},
        {kNetworkDomain, kTemporaryFolderType, fnfErr},
        {kSystemDomain, kTemporaryFolderType, fnfErr},
        {kUserDomain, FourCharCode("none"), fnfErr},
        {-32762, kTemporaryFolderType, nsvErr},
        {0, kTemporaryFolderType, nsvErr},
    };
    for (const Case &c : cases) {
        FSRef found{};
        EXPECT_EQ(FSFindFolder(c.domain, c.type, kCreateFolder, &found), c.expected) << c.domain << " " << c.type;
        // found was zeroed, so an empty path shows that a failed lookup writes nothing into the
        // reference.
        EXPECT_EQ(found.path[0], '\0');
    }
}

TEST_F(UserDomainTest, CreatesOnlyWhenAskedAndPrivately)
{
    FSRef found{};
    // Without kCreateFolder the lookup fails and makes nothing, not even the data folder at the
    // top of the chain.
    EXPECT_EQ(FSFindFolder(kUserDomain, kFrameworksFolderType, kDontCreateFolder, &found), fnfErr);
    EXPECT_FALSE(Exists(data_));

    ASSERT_EQ(FSFindFolder(kUserDomain, kFrameworksFolderType, kCreateFolder, &found), noErr);
    // Every folder made on the way belongs to the user alone.
    for (const std::string &made : {data_, data_ + "/halvane", data_ + "/halvane/Frameworks"}) {
        EXPECT_TRUE(S_ISDIR(ModeOf(made))) << made;
        // Masking with 077 keeps the group and other bits, which must all be clear on every folder
        // made.
        EXPECT_EQ(ModeOf(made) & 077, 0U) << made;
    }
    FSRef again{};
    // A second lookup that may not create must find the same path, so creation and lookup agree.
    EXPECT_EQ(FSFindFolder(kUserDomain, kFrameworksFolderType, kDontCreateFolder, &again), noErr);
    EXPECT_STREQ(again.path, found.path);
}

TEST_F(UserDomainTest, ResolvesLinksAndRefusesAFileInThePlaceOfAFolder)
{
    ASSERT_EQ(mkdir((folder_ / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((folder_ / "real").c_str(), (folder_ / "link").c_str()), 0);
    setenv("XDG_DATA_HOME", (folder_ / "link").c_str(), 1);
    FSRef found{};
    ASSERT_EQ(FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, &found), noErr);
    // The reference holds the resolved folder, not the link named by the variable.
    EXPECT_STREQ(found.path, (folder_ / "real").c_str());

    std::ofstream(folder_ / "file") << "x";
    setenv("XDG_DATA_HOME", (folder_ / "file").c_str(), 1);
    // A regular file where the folder should be is refused with its own error rather than fnfErr.
    EXPECT_EQ(FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, &found), errFSNotAFolder);
}

TEST_F(UserDomainTest, HomeComesFromThePasswordDatabaseNotTheEnvironment)
{
    // A relative XDG_DATA_HOME does not count; HOME is not believed either.
    ASSERT_EQ(mkdir((folder_ / ".local").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder_ / ".local/share").c_str(), 0700), 0);
    setenv("XDG_DATA_HOME", "relative/data", 1);
    const char *savedHome = getenv("HOME");
    std::string home = savedHome != nullptr ? savedHome : "";
    setenv("HOME", folder_.path().c_str(), 1);

    FSRef found{};
    // The lookup may fail if the account's home has no .local/share. Both outcomes are accepted
    // below, but neither may use the forged HOME.
    OSStatus err = FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, &found);
    struct passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    if (err == noErr) {
        char expected[PATH_MAX];
        // realpath is used because the library returns resolved paths, as
        // ResolvesLinksAndRefusesAFileInThePlaceOfAFolder shows.
        ASSERT_NE(realpath((std::string(entry->pw_dir) + "/.local/share").c_str(), expected), nullptr);
        EXPECT_STREQ(found.path, expected);
    } else {
        EXPECT_EQ(err, fnfErr);
    }
    // This holds in both branches, since a failed lookup leaves found.path empty.
    EXPECT_NE(std::string(found.path), folder_ / ".local/share");
    // HOME is put back, as an empty string if it was unset before.
    setenv("HOME", home.c_str(), 1);
}

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.path().empty());
        // The assertion above means RefFor only runs on a folder that exists.
        parent_ = RefFor(folder_.path());
    }

    TempFolder folder_;
    FSRef parent_{};
};

TEST_F(FolderTest, MakesReferencesToExistingItemsOnly)
{
    std::ofstream(folder_ / "present") << "x";
    const std::u16string present = u"present";
    FSRef ref{};
    ASSERT_EQ(FSMakeFSRefUnicode(&parent_, present.size(), Units(present), kTextEncodingUnknown, &ref), noErr);
    // The reference path is the parent's path, a slash, and the name as UTF-8.
    EXPECT_STREQ(ref.path, (folder_ / "present").c_str());

    const std::u16string missing = u"missing";
    FSRef none{};
    EXPECT_EQ(FSMakeFSRefUnicode(&parent_, missing.size(), Units(missing), kTextEncodingUnknown, &none), fnfErr);
    // A missing name is refused and the output stays zeroed, so only existing items get
    // references.
    EXPECT_EQ(none.path[0], '\0');
}

TEST_F(FolderTest, RefusesNamesThatAreNotOneComponent)
{
    const std::u16string tooLong(256, u'a');
    // A lone high surrogate has no low partner and cannot become UTF-8.
    const std::u16string unpaired(1, static_cast<char16_t>(0xD800));
    struct Case {
        std::u16string name;
        OSStatus expected;
    };
    const Case cases[] = {
        {u"", bdNamErr},          {u"a/b", bdNamErr}, {u".", bdNamErr},           {u"..", bdNamErr},
        {std::u16string(u"a\0b", 3), bdNamErr},      {unpaired, bdNamErr},       {tooLong, errFSNameTooLong},
    };
    for (const Case &c : cases) {
        FSRef ref{};
        // Both creation and making a reference run on each name and must refuse it with the same
        // status.
        EXPECT_EQ(FSCreateFileUnicode(&parent_, c.name.size(), Units(c.name), kFSCatInfoNone, nullptr, &ref, nullptr),
                  c.expected);
        EXPECT_EQ(FSMakeFSRefUnicode(&parent_, c.name.size(), Units(c.name), kTextEncodingUnknown, &ref), c.expected);
    }
    // A name of exactly 255 units is fine.
    const std::u16string longest(255, u'b');
    FSRef ref{};
    // 255 units is the boundary: one unit more hits the errFSNameTooLong case above.
    EXPECT_EQ(FSCreateFileUnicode(&parent_, longest.size(), Units(longest), kFSCatInfoNone, nullptr, &ref, nullptr),
              noErr);
}

TEST_F(FolderTest, CreatesExclusively)
{
    const std::u16string name = u"made";
    FSRef file{};
    ASSERT_EQ(FSCreateFileUnicode(&parent_, name.size(), Units(name), kFSCatInfoNone, nullptr, &file, nullptr), noErr);
    EXPECT_STREQ(file.path, (folder_ / "made").c_str());
    EXPECT_TRUE(S_ISREG(ModeOf(file.path)));
    // Null output pointers are accepted. An existing file blocks both a new file and a new folder
    // of the same name.
    EXPECT_EQ(FSCreateFileUnicode(&parent_, name.size(), Units(name), kFSCatInfoNone, nullptr, nullptr, nullptr),
              dupFNErr);
    EXPECT_EQ(FSCreateDirectoryUnicode(&parent_, name.size(), Units(name), kFSCatInfoNone, nullptr, nullptr, nullptr,
                                       nullptr),
              dupFNErr);

    const std::u16string folderName = u"sub";
    FSRef folder{};
    UInt32 dirID = 0;
    ASSERT_EQ(FSCreateDirectoryUnicode(&parent_, folderName.size(), Units(folderName), kFSCatInfoNone, nullptr,
                                       &folder, nullptr, &dirID),
              noErr);
    EXPECT_TRUE(S_ISDIR(ModeOf(folder.path)));
    struct stat status;
    ASSERT_EQ(stat(folder.path, &status), 0);
    // The directory ID reported is the new folder's inode number cast to 32 bits.
    EXPECT_EQ(dirID, static_cast<UInt32>(status.st_ino));

    // A dangling link is a name that exists: creating through it must not make its target.
    ASSERT_EQ(symlink((folder_ / "target").c_str(), (folder_ / "dangling").c_str()), 0);
    const std::u16string dangling = u"dangling";
    EXPECT_EQ(
        FSCreateFileUnicode(&parent_, dangling.size(), Units(dangling), kFSCatInfoNone, nullptr, nullptr, nullptr),
        dupFNErr);
    // Exists uses lstat, so this checks for a real entry at the target path.
    EXPECT_FALSE(Exists(folder_ / "target"));

    // Inside a folder that has gone.
    ASSERT_EQ(FSDeleteObject(&folder), noErr);
    // The stale reference still holds the deleted folder's path, so creating inside it fails with
    // fnfErr.
    EXPECT_EQ(FSCreateFileUnicode(&folder, name.size(), Units(name), kFSCatInfoNone, nullptr, nullptr, nullptr),
              fnfErr);
}

TEST_F(FolderTest, GetsAndSetsPermissions)
{
    FSCatalogInfo wanted{};
    wanted.permissions.userID = getuid();
    wanted.permissions.groupID = getgid();
    // These values only take effect because kFSCatInfoPermissions is passed at creation.
    wanted.permissions.mode = 0640;
    const std::u16string name = u"file";
    FSRef file{};
    ASSERT_EQ(FSCreateFileUnicode(&parent_, name.size(), Units(name), kFSCatInfoPermissions, &wanted, &file, nullptr),
              noErr);

    FSCatalogInfo info{};
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoPermissions | kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr),
              noErr);
    EXPECT_EQ(info.permissions.userID, getuid());
    EXPECT_EQ(info.permissions.groupID, getgid()); // this volume keeps ownership
    // The mode read back includes the file-type bits, not just the permission bits.
    EXPECT_EQ(info.permissions.mode, S_IFREG | 0640);
    EXPECT_EQ(info.nodeFlags & kFSNodeIsDirectoryMask, 0);

    info.permissions.mode = 04750;
    if (getuid() == 0) {
        // Only root can give the file another group, so only then does the set call change
        // ownership as well as mode.
        info.permissions.groupID = 20;
    }
    // Owner and mode go in one call. The check after it expects the set-user-ID bit to survive the
    // ownership change.
    ASSERT_EQ(FSSetCatalogInfo(&file, kFSCatInfoPermissions, &info), noErr);
    FSCatalogInfo after{};
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoPermissions, &after, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(after.permissions.groupID, info.permissions.groupID);
    EXPECT_EQ(after.permissions.mode, S_IFREG | 04750); // the owner change came first and did not clear it

    HFSUniStr255 outName{};
    FSRef parentRef{};
    ASSERT_EQ(FSGetCatalogInfo(&parent_, kFSCatInfoNodeFlags, &info, &outName, nullptr, &parentRef), noErr);
    EXPECT_NE(info.nodeFlags & kFSNodeIsDirectoryMask, 0);
    const std::string leaf = folder_.path().substr(folder_.path().rfind('/') + 1);
    // The mkdtemp suffix is ASCII, so the byte count of the leaf equals its UTF-16 length.
    EXPECT_EQ(outName.length, leaf.size());
    // The parent of the TempFolder is /tmp, because that is where its mkdtemp pattern lives.
    EXPECT_STREQ(parentRef.path, "/tmp");

    // A request bit the call does not accept is refused with paramErr.
    EXPECT_EQ(FSGetCatalogInfo(&file, 0x8000, &info, nullptr, nullptr, nullptr), paramErr);
    ASSERT_EQ(FSDeleteObject(&file), noErr);
    // After deletion the reference still holds a path, and both reading and writing through it
    // give fnfErr.
    EXPECT_EQ(FSGetCatalogInfo(&file, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr), fnfErr);
    EXPECT_EQ(FSSetCatalogInfo(&file, kFSCatInfoPermissions, &info), fnfErr);
}

TEST_F(FolderTest, DeletesFilesEmptyFoldersAndLinksNotTheirTargets)
{
    std::ofstream(folder_ / "file") << "x";
    ASSERT_EQ(mkdir((folder_ / "empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder_ / "full").c_str(), 0700), 0);
    std::ofstream(folder_ / "full/inside") << "x";
    ASSERT_EQ(symlink((folder_ / "full").c_str(), (folder_ / "link").c_str()), 0);

    struct Case {
        const char *name;
        OSStatus expected;
        bool remains;
    };
    // The rows run in order, so the link is deleted only after the full folder refused deletion
    // and still exists.
    const Case cases[] = {
        {"file", noErr, false}, {"empty", noErr, false}, {"full", fBsyErr, true}, {"link", noErr, false},
    };
    for (const Case &c : cases) {
        FSRef ref = RefFor(folder_ / c.name);
        EXPECT_EQ(FSDeleteObject(&ref), c.expected) << c.name;
        EXPECT_EQ(Exists(folder_ / c.name), c.remains) << c.name;
    }
    // The link's deletion removed only the link; the folder it pointed to and its content remain.
    EXPECT_TRUE(Exists(folder_ / "full/inside"));
    FSRef gone = RefFor(folder_ / "full");
    ASSERT_EQ(unlink((folder_ / "full/inside").c_str()), 0);
    ASSERT_EQ(rmdir(gone.path), 0);
    // A reference whose folder was removed outside the library gives fnfErr on delete.
    EXPECT_EQ(FSDeleteObject(&gone), fnfErr);
}

TEST_F(FolderTest, PathsAndURLsOfReferences)
{
    ASSERT_EQ(mkdir((folder_ / "sub").c_str(), 0700), 0);
    std::ofstream(folder_ / "sub/file") << "x";

    // Folders on the way are resolved; the last component is kept.
    ASSERT_EQ(symlink((folder_ / "sub/file").c_str(), (folder_ / "sub/link").c_str()), 0);
    const std::string winding = folder_ / "sub/../sub//./link";
    FSRef ref{};
    // Starting with true proves the call wrote false.
    Boolean isDirectory = true;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(winding.c_str()), &ref, &isDirectory), noErr);
    // The ".." and "." parts and the double slash collapse and the folders on the way are
    // resolved, but the last component stays the link.
    EXPECT_STREQ(ref.path, (folder_ / "sub/link").c_str());
    EXPECT_FALSE(isDirectory);

    const std::string path = folder_ / "sub/file";
    UInt8 buffer[PATH_MAX];
    FSRef file = RefFor(path);
    ASSERT_EQ(FSRefMakePath(&file, buffer, sizeof buffer), noErr);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), path.c_str());
    // A path of n bytes needs n + 1 bytes of buffer for its terminator, so exactly path.size() + 1
    // succeeds and path.size() fails with bdNamErr.
    EXPECT_EQ(FSRefMakePath(&file, buffer, static_cast<UInt32>(path.size() + 1)), noErr);
    EXPECT_EQ(FSRefMakePath(&file, buffer, static_cast<UInt32>(path.size())), bdNamErr);

    FSRef folder = RefFor(folder_ / "sub");
    CFURLRef folderURL = CFURLCreateFromFSRef(nullptr, &folder);
    CFURLRef fileURL = CFURLCreateFromFSRef(nullptr, &file);
    ASSERT_NE(folderURL, nullptr);
    ASSERT_NE(fileURL, nullptr);
    // The folder's URL is marked as a directory path and the file's is not.
    EXPECT_TRUE(CFURLHasDirectoryPath(folderURL));
    EXPECT_FALSE(CFURLHasDirectoryPath(fileURL));
    FSRef back{};
    ASSERT_TRUE(CFURLGetFSRef(fileURL, &back));
    EXPECT_STREQ(back.path, path.c_str());

    ASSERT_EQ(unlink(path.c_str()), 0);
    FSRef none{};
    // The URL outlives the file, but turning it back into a reference now fails.
    EXPECT_FALSE(CFURLGetFSRef(fileURL, &none));
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &none, nullptr), fnfErr);
    const std::string throughFile = folder_ / "sub/link/x"; // the link now dangles
    // Any failing status is accepted for a path that goes through a dangling link.
    EXPECT_NE(FSPathMakeRef(reinterpret_cast<const UInt8 *>(throughFile.c_str()), &none, nullptr), noErr);
    CFRelease(folderURL);
    CFRelease(fileURL);
}

TEST(FSErrorFromErrno, MapsErrnoToFileManagerErrors)
{
    const struct {
        int error;
        OSStatus expected;
    } cases[] = {
        {0, noErr},           {ENOENT, fnfErr},        {EEXIST, dupFNErr},        {EACCES, afpAccessDenied},
        {EPERM, permErr},     {ENOTDIR, dirNFErr},     {ENOTEMPTY, fBsyErr},      {EROFS, vLckdErr},
        {ENOSPC, dskFulErr},  {ENAMETOOLONG, bdNamErr}, {ENOMEM, memFullErr},     {EIO, ioErr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FSErrorFromErrno(c.error), c.expected) << c.error;
    }
}

TEST(FSVolumeIsNoSetUID, SeesTheMountFlag)
{
    // Needs a mount of our own: in a child with a private mount namespace, when we may make one.
    TempFolder folder;
    // The mounts happen in a child process, so neither the parent nor the system ever sees them.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making "/" private and recursive keeps the mounts out of other namespaces. Exit 77
        // signals to the parent that this could not be set up.
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
            _exit(77);
        }
        int status = 0;
        // The folder is mounted twice, first with no flags and then with MS_NOSUID, so both
        // answers are checked.
        for (unsigned long flags : {0UL, static_cast<unsigned long>(MS_NOSUID)}) {
            if (mount("tmpfs", folder.path().c_str(), "tmpfs", flags, nullptr) < 0) {
                _exit(77);
            }
            FSRef ref{};
            // The flag starts at the opposite of the expected answer, so a call that writes
            // nothing fails.
            Boolean isNoSetUID = !flags;
            if (FSPathMakeRef(reinterpret_cast<const UInt8 *>(folder.path().c_str()), &ref, nullptr) != noErr ||
                FSVolumeIsNoSetUID(&ref, &isNoSetUID) != noErr || isNoSetUID != (flags != 0)) {
                status = 1;
            }
            // Unmounting lets the second pass mount a fresh tmpfs on the same folder.
            umount(folder.path().c_str());
        }
        // _exit does not unwind the stack, so the child's copy of TempFolder never deletes the
        // folder; the parent does that.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here instead of being read as an exit status.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mounts here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
