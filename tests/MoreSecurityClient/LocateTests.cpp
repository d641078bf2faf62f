// Where the tool lives and whether a copy is valid; these run as root, which can give files
// any owner and the set-user-ID bit.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <vector>

#include "ClientTestSupport.h"
#include "MoreSecurity/MoreSecurityClient.h"

using moresec::ScopedCF;

namespace {

// A non-root owner used to spoil the tool's ownership.
constexpr uid_t kNobody = 65534;
// Different from the install tests' text; only these tests use it.
const std::string kContents = "#!/bin/sh\necho the template\n";

class CheckHelperToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "these tests give files to root and other users";
        WriteFile(templatePath_, kContents);
        // The template is a plain 0755 file. Only the tool needs the set-user-ID bit.
        SetOwnerAndMode(templatePath_, 0, 0100755);
        SetModificationTime(templatePath_, 1700000000, 123456789);
    }

    // A tool like a repaired copy of the template.
    void MakeValidTool()
    {
        // Builds a tool that passes every check: the same contents and time as the template, owned
        // by root, with mode 04555.
        WriteFile(toolPath_, kContents);
        SetOwnerAndMode(toolPath_, 0, 0104555);
        SetModificationTime(toolPath_, 1700000000, 123456789);
    }

    // The verdict and the report's lines; the result must be 0.
    bool Check(std::vector<std::string> &lines)
    {
        // A missing report, or a non-zero result from the check, fails the test through the EXPECT
        // below, but the verdict is still returned.
        ScopedCF<CFURLRef> templateURL(CreateURL(templatePath_));
        ScopedCF<CFURLRef> toolURL(CreateURL(toolPath_));
        Boolean looksOK = false;
        CapturedStdout out;
        const OSStatus err = CheckHelperTool(templateURL.Get(), toolURL.Get(), &looksOK);
        EXPECT_EQ(err, noErr);
        std::istringstream text(out.Finish());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return looksOK;
    }

    ScratchFolder folder_;
    std::string templatePath_ = folder_ / "Template";
    std::string toolPath_ = folder_ / "Tool";
};

TEST_F(CheckHelperToolTest, ReportAndVerdictFollowOwnerModeSizeAndContents)
{
    struct Case {
        const char *what;
        void (*spoil)(const std::string &tool);
        bool valid;
        std::vector<int> failingLines; // 1-based; line 1 is "err = "
    };
    const Case cases[] = {
        {"a repaired copy", [](const std::string &) {}, true, {}},
        {"another modification time", [](const std::string &t) { SetModificationTime(t, 1700000001, 5000); },
         true, {5, 6}},
        {"writable by its owner", [](const std::string &t) { chmod(t.c_str(), 0104755); }, false, {3}},
        {"no set-user-ID bit", [](const std::string &t) { chmod(t.c_str(), 0100555); }, false, {3}},
        {"owned by nobody", [](const std::string &t) { SetOwnerAndMode(t, kNobody, 0104555); }, false, {2}},
        {"other contents, same size",
         [](const std::string &t) {
             std::string other = kContents;
             // Index 12 is the 'h' in "echo", so the text becomes "ecXo" with the size unchanged
             // and only the contents check failing.
             other[12] = 'X';
             WriteFile(t, other);
             SetOwnerAndMode(t, 0, 0104555);
             SetModificationTime(t, 1700000000, 123456789);
         },
         false, {7}},
        {"one byte longer",
         [](const std::string &t) {
             WriteFile(t, kContents + "\n");
             SetOwnerAndMode(t, 0, 0104555);
             SetModificationTime(t, 1700000000, 123456789);
         },
         false, {4, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a valid tool, so only that case's change is tested.
        MakeValidTool();
        c.spoil(toolPath_);
        std::vector<std::string> lines;
        EXPECT_EQ(Check(lines), c.valid);
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0], "err = 0");
        for (size_t i = 1; i < lines.size(); i++) {
            // i is 0-based and failingLines is 1-based, hence the i + 1.
            const bool fails = std::find(c.failingLines.begin(), c.failingLines.end(), int(i + 1)) !=
                               c.failingLines.end();
            EXPECT_EQ(lines[i].rfind(fails ? "Fail - " : "Pass - ", 0), 0u) << lines[i];
        }
    }
}

TEST_F(CheckHelperToolTest, ReportLinesCarryTheValuesCompared)
{
    MakeValidTool();
    // Only the time differs. The verdict stays true even though two lines fail.
    SetModificationTime(toolPath_, 1700000001, 5000);
    std::vector<std::string> lines;
    EXPECT_TRUE(Check(lines));
    const std::string size = std::to_string(kContents.size());
    // 35181 is 0104555 written in decimal. The microsecond values are the nanoseconds divided by
    // 1000 and truncated: 5000 gives 5, and 123456789 gives 123456. Each comparison line has two
    // spaces after its comma.
    const std::vector<std::string> expected = {
        "err = 0",
        "Pass - st_uid = 0",
        "Pass - (toolStat.st_mode & kRequiredHelperToolMask) = 35181",
        "Pass - toolStat.st_size = " + size + ",  templateToolStat.st_size = " + size,
        "Fail - toolStamp.tv_sec = 1700000001,  templateToolStamp.tv_sec = 1700000000",
        "Fail - toolStamp.tv_usec = 5,  templateToolStamp.tv_usec = 123456",
        "Pass - fileContentsAreEqual(toolPath, templateToolPath)",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(CheckHelperToolTest, MissingToolIsInvalidAndReportsItsErrno)
{
    std::vector<std::string> lines;
    // The check still returns noErr (Check expects that) while the verdict is false and the report
    // begins with the stat errno.
    EXPECT_FALSE(Check(lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "err = 2");
}

TEST_F(CheckHelperToolTest, MissingTemplateIsAnErrorWithoutReport)
{
    MakeValidTool();
    unlink(templatePath_.c_str());
    ScopedCF<CFURLRef> templateURL(CreateURL(templatePath_));
    ScopedCF<CFURLRef> toolURL(CreateURL(toolPath_));
    // Starts at true, to show that the check leaves the verdict untouched when it fails.
    Boolean looksOK = true;
    CapturedStdout out;
    EXPECT_EQ(CheckHelperTool(templateURL.Get(), toolURL.Get(), &looksOK), ENOENT);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_TRUE(looksOK) << "left as it was";
}

TEST(FileContentsAreEqual, ComparesWholeDigests)
{
    ScratchFolder folder;
    // Both SHA-1 digests begin with a zero byte (00 5e... and 00 a1...): equal in the raw form.
    WriteFile(folder / "a", "halvane digest 523\n");
    // Differs from "a" by one digit.
    WriteFile(folder / "b", "halvane digest 593\n");
    WriteFile(folder / "a-copy", "halvane digest 523\n");
    EXPECT_FALSE(fileContentsAreEqual((folder / "a").c_str(), (folder / "b").c_str()));
    EXPECT_TRUE(fileContentsAreEqual((folder / "a").c_str(), (folder / "a-copy").c_str()));
    // A file that cannot be read never compares equal.
    EXPECT_FALSE(fileContentsAreEqual((folder / "a").c_str(), (folder / "missing").c_str()));
}

TEST(CopyHelperToolURL, SubFolderIsLookedUpAndMadeOnlyWhenAsked)
{
    ScratchFolder folder;
    UserFoldersIn user(folder.path());
    ScopedCF<CFStringRef> toolName(CreateString("Tool"));
    ScopedCF<CFStringRef> subFolder(CreateString("Sub"));
    // Only the data folder is made. Sub is left for the lookups to find missing or to create.
    std::filesystem::create_directories(user.data());

    CFURLRef url = nullptr;
    // With no sub-folder the tool sits directly in the data folder, and its URL is not marked as a
    // directory.
    ASSERT_EQ(CopyHelperToolURL(kUserDomain, kApplicationSupportFolderType, nullptr, toolName.Get(), false, &url),
              noErr);
    EXPECT_EQ(PathOf(url), user.data() + "/Tool");
    EXPECT_FALSE(CFURLHasDirectoryPath(url));
    CFRelease(url);

    url = nullptr;
    EXPECT_EQ(CopyHelperToolURL(kUserDomain, kApplicationSupportFolderType, subFolder.Get(), toolName.Get(), false,
                                &url),
              fnfErr);
    // A failed lookup leaves the URL null and makes no folder when create is false.
    EXPECT_EQ(url, nullptr);
    EXPECT_FALSE(std::filesystem::exists(user.data() + "/Sub"));

    ASSERT_EQ(CopyHelperToolURL(kUserDomain, kApplicationSupportFolderType, subFolder.Get(), toolName.Get(), true,
                                &url),
              noErr);
    EXPECT_EQ(PathOf(url), user.data() + "/Sub/Tool");
    EXPECT_TRUE(std::filesystem::is_directory(user.data() + "/Sub"));
    CFRelease(url);
}

TEST(CreateURLToValidHelperToolInFolder, OnlyAValidToolYieldsItsURL)
{
    ScratchFolder folder;
    UserFoldersIn user(folder.path());
    std::filesystem::create_directories(user.data() + "/Sub");
    const std::string templatePath = folder / "Template";
    const std::string toolPath = user.data() + "/Sub/Tool";
    WriteFile(templatePath, kContents);
    // Same contents as the template. The times are not set, since the verdict ignores them.
    WriteFile(toolPath, kContents);
    ScopedCF<CFURLRef> templateURL(CreateURL(templatePath));
    ScopedCF<CFStringRef> toolName(CreateString("Tool"));
    ScopedCF<CFStringRef> subFolder(CreateString("Sub"));
    // The report goes nowhere. Only the returned URL or null is checked.
    auto find = [&] {
        CapturedStdout quiet;
        return CreateURLToValidHelperToolInFolder(kUserDomain, kApplicationSupportFolderType, subFolder.Get(),
                                                  toolName.Get(), templateURL.Get());
    };

    SetOwnerAndMode(toolPath, 0, 0100755);
    // 0755 without the set-user-ID bit is refused, so no URL comes back.
    EXPECT_EQ(find(), nullptr);

    SetOwnerAndMode(toolPath, 0, 0104555);
    ScopedCF<CFURLRef> found(find());
    ASSERT_NE(found.Get(), nullptr);
    EXPECT_EQ(PathOf(found.Get()), toolPath);
}

// Lists a folder's entries, to show that an experiment leaves nothing behind.
std::vector<std::string> Entries(const std::string &path)
{
    // Full paths of the entries. Empty means the folder holds nothing.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().string());
    return names;
}

FSRef RefFor(const std::string &path)
{
    FSRef ref{};
    // The EXPECT lets a failed lookup show up in the test while a zeroed reference is still
    // returned.
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr), noErr);
    return ref;
}

TEST(VolumeQueries, OrdinaryVolumeKeepsOwnershipAndHonoursSetUID)
{
    ScratchFolder folder;
    const FSRef ref = RefFor(folder.path());
    bool ignoring = true;
    EXPECT_EQ(MoreSecIsFolderIgnoringOwnership(&ref, &ignoring), noErr);
    EXPECT_FALSE(ignoring);
    // The ownership test leaves nothing behind in the folder it probed.
    EXPECT_TRUE(Entries(folder.path()).empty());

    Boolean noSetUID = true;
    EXPECT_EQ(IsFolderOnNoSetUIDVolume(&ref, &noSetUID), noErr);
    EXPECT_FALSE(noSetUID);
}

TEST(VolumeQueries, NoSetUIDMountIsReported)
{
    ScratchFolder folder;
    ScratchMount mounted(folder / "mnt", "tmpfs", "tmpfs", MS_NOSUID, "size=1m");
    // Mounting needs privileges that a container may withhold. The test is skipped rather than
    // failed.
    if (!mounted.mounted()) GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    const FSRef ref = RefFor(folder / "mnt");
    Boolean noSetUID = false;
    EXPECT_EQ(IsFolderOnNoSetUIDVolume(&ref, &noSetUID), noErr);
    EXPECT_TRUE(noSetUID);
}

TEST(VolumeQueries, VFATVolumeIgnoresOwnership)
{
    ScratchFolder folder;
    const std::string image = folder / "fat.img";
    const std::string mountPoint = folder / "mnt";
    // Single quotes keep the shell from splitting the scratch paths. A 2 MB image is made and
    // formatted as FAT.
    const std::string make = "truncate -s 2M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.vfat is not available";
    std::filesystem::create_directories(mountPoint);
    // quiet: chown reports success where FAT keeps no owner, as the experiment expects.
    const std::string mount = "mount -o loop,quiet '" + image + "' '" + mountPoint + "' 2>/dev/null";
    // Skipped if the loop mount fails. The mount point was created first, as mount requires.
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "this machine cannot mount a vfat image";
    const FSRef ref = RefFor(mountPoint);
    bool ignoring = false;
    EXPECT_EQ(MoreSecIsFolderIgnoringOwnership(&ref, &ignoring), noErr);
    EXPECT_TRUE(ignoring);
    // The probe's files are gone from the FAT volume too.
    EXPECT_TRUE(Entries(mountPoint).empty());
    (void) umount2(mountPoint.c_str(), MNT_DETACH);
}

} // namespace
