// Searching the standard places and installing the template. The user domain is pointed into
// a scratch folder; the local domain's folders are the machine's own, so the tests that use
// them pick a sub-folder name of their own and remove it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "ClientTestSupport.h"
#include "MoreSecurity/MoreSecurityClient.h"
#include "MoreSecurity/MoreUNIX.h"
#include "Platform/CoreFoundation/CFBundle.h"

using moresec::ScopedCF;

namespace {

// Starts with "#!/bin/sh", so the installed copy can run as a script.
const std::string kContents = "#!/bin/sh\necho the template, installed\n";

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Root is needed to give the template to owner 0.
        ASSERT_EQ(geteuid(), 0u) << "these tests give files to root";
        // A fixed umask keeps the modes of created files and folders independent of the shell the
        // tests start from. The copy's expected mode depends on this.
        umask(022);
        ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0); // the copy writes with MoreUNIXWrite
        WriteFile(templatePath_, kContents);
        // The template is set-user-ID (04755) and has a sub-second time, so the tests can see what
        // the copy keeps and what it drops.
        SetOwnerAndMode(templatePath_, 0, 0104755);
        SetModificationTime(templatePath_, 1700000000, 250000000);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // These paths lie outside the scratch folder, in machine folders, so they are removed one
        // by one.
        for (const std::string &path : removeAfter_) std::filesystem::remove_all(path, ignored);
    }

    // The whole procedure; its report goes nowhere.
    OSStatus Install(CFURLRef *tool, OSType folderType = kApplicationSupportFolderType)
    {
        // The return value is computed before quiet is destroyed, so the whole report is captured
        // and thrown away.
        CapturedStdout quiet;
        return MoreSecCopyHelperToolURLAndCheck(templateURL_.Get(), folderType, subFolder_.Get(), toolName_.Get(),
                                                tool);
    }

    // What a first request does to the copy.
    static void Repair(const std::string &path) { SetOwnerAndMode(path, 0, 0104555); }

    // Members are initialised in the order they are declared. user_ needs folder_, userTool_ needs
    // user_ and subName_, and the URL members need the strings above them, so reordering these
    // lines would read strings not yet built.
    ScratchFolder folder_;
    UserFoldersIn user_{folder_.path()};
    std::string templatePath_ = folder_ / "Template";
    // The process ID keeps test runs that share the machine's local folders from using the same
    // sub-folder.
    std::string subName_ = "halvane-client-test-" + std::to_string(getpid());
    std::string userTool_ = user_.data() + "/" + subName_ + "/Tool";
    ScopedCF<CFURLRef> templateURL_{CreateURL(templatePath_)};
    ScopedCF<CFStringRef> subFolder_{CreateString(subName_)};
    ScopedCF<CFStringRef> toolName_{CreateString("Tool")};
    std::vector<std::string> removeAfter_;
};

TEST_F(InstallTest, FreshInstallCopiesTheTemplateWithoutSetUID)
{
    CFURLRef tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    ScopedCF<CFURLRef> owned(tool);
    EXPECT_EQ(PathOf(tool), userTool_);

    const struct stat copy = StatOf(userTool_);
    EXPECT_EQ(ReadFile(userTool_), kContents);
    // 0100755 is a regular file with mode 0755: the template's set-user-ID bit is not carried
    // over.
    EXPECT_EQ(copy.st_mode, 0100755u);
    EXPECT_EQ(copy.st_uid, getuid());
    EXPECT_EQ(copy.st_mtim.tv_sec, 1700000000);
    // Only microseconds are compared: 250000000 ns / 1000 = 250000 µs.
    EXPECT_EQ(copy.st_mtim.tv_nsec / 1000, 250000);
}

TEST_F(InstallTest, CopyIsReplacedUntilARequestRepairsIt)
{
    CFURLRef tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    CFRelease(tool);

    // Not yet valid: the next call copies again over whatever is there.
    WriteFile(userTool_, "spoilt");
    // The copy now differs from the template in contents and is not yet root-owned set-user-ID
    // 04555, so it does not count as valid.
    tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    CFRelease(tool);
    EXPECT_EQ(ReadFile(userTool_), kContents);

    // Once repaired it is found at the first place and left alone.
    Repair(userTool_);
    // The inode is recorded to prove that the third call keeps this same file rather than writing
    // a new one.
    const struct stat before = StatOf(userTool_);
    tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    ScopedCF<CFURLRef> owned(tool);
    EXPECT_EQ(PathOf(tool), userTool_);
    const struct stat after = StatOf(userTool_);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, 0104555u);
}

TEST_F(InstallTest, ValidLocalCopyWinsOverInvalidUserCopy)
{
    // A folder under /usr/local/share stands for the local domain. It is registered for removal
    // before it is made, so a failed assertion still cleans it up.
    const std::string localFolder = "/usr/local/share/" + subName_;
    removeAfter_.push_back(localFolder);
    std::filesystem::create_directories(localFolder);
    const std::string localTool = localFolder + "/Tool";
    WriteFile(localTool, kContents);
    Repair(localTool);
    std::filesystem::create_directories(user_.data() + "/" + subName_);
    WriteFile(userTool_, "an old copy");

    CFURLRef tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    ScopedCF<CFURLRef> owned(tool);
    EXPECT_EQ(PathOf(tool), localTool);
    // The invalid user copy is left exactly as it was.
    EXPECT_EQ(ReadFile(userTool_), "an old copy");
}

TEST_F(InstallTest, DirectoryAtTheToolsPlace)
{
    // Linux's unlink says EISDIR for a directory; it must still be taken for one.
    std::filesystem::create_directories(userTool_);
    // An empty folder in the tool's place is replaced by the copy.
    CFURLRef tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    CFRelease(tool);
    EXPECT_EQ(ReadFile(userTool_), kContents);

    // Removes the file copied in the first half, so that a non-empty folder can take its place.
    unlink(userTool_.c_str());
    std::filesystem::create_directories(userTool_ + "/inside");
    tool = nullptr;
    // A non-empty folder is not removed: the call fails with ENOTEMPTY, returns no URL, and leaves
    // the folder's contents intact.
    EXPECT_EQ(Install(&tool), ENOTEMPTY);
    EXPECT_EQ(tool, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(userTool_ + "/inside"));
}

TEST_F(InstallTest, DanglingLinkAtTheToolsPlaceIsReplaced)
{
    std::filesystem::create_directories(user_.data() + "/" + subName_);
    const std::string target = folder_ / "elsewhere";
    // The link points into the scratch folder at a name that does not exist.
    std::filesystem::create_symlink(target, userTool_);
    CFURLRef tool = nullptr;
    ASSERT_EQ(Install(&tool), noErr);
    CFRelease(tool);
    EXPECT_TRUE(S_ISREG(StatOf(userTool_).st_mode));
    // The target is still missing, so the copy replaced the link itself rather than writing
    // through it.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(InstallTest, TemporaryFolderTypeInstallsIntoTheLocalTemporaryFolder)
{
    removeAfter_.push_back("/var/tmp/" + subName_);
    CFURLRef tool = nullptr;
    ASSERT_EQ(Install(&tool, kTemporaryFolderType), noErr);
    ScopedCF<CFURLRef> owned(tool);
    // The temporary folder type puts the tool under /var/tmp.
    EXPECT_EQ(PathOf(tool), "/var/tmp/" + subName_ + "/Tool");
    EXPECT_EQ(ReadFile(PathOf(tool)), kContents);
}

TEST_F(InstallTest, NoSetUIDVolumeIsUnsuitable)
{
    // The tmpfs is mounted over the user data folder itself, so the tool's folder would lie on a
    // volume where set-user-ID is ignored.
    ScratchMount mounted(user_.data(), "tmpfs", "tmpfs", MS_NOSUID, "size=1m");
    if (!mounted.mounted()) GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    CFURLRef tool = nullptr;
    EXPECT_EQ(Install(&tool), kToolErrUnsuitableFolder);
    EXPECT_EQ(tool, nullptr);
    // The sub-folder is not made on a volume found unsuitable.
    EXPECT_FALSE(std::filesystem::exists(user_.data() + "/" + subName_));
}

TEST_F(InstallTest, BundledTemplate)
{
    const std::string bundlePath = folder_ / "App";
    std::filesystem::create_directories(bundlePath);
    ScopedCF<CFURLRef> bundleURL(CreateURL(bundlePath, true));
    // A plain folder serves as the bundle. At first it has no "Template" resource.
    ScopedCF<CFBundleRef> bundle(CFBundleCreate(nullptr, bundleURL.Get()));
    ASSERT_NE(bundle.Get(), nullptr);
    ScopedCF<CFStringRef> templateName(CreateString("Template"));
    // The report is taken with Finish before the lambda returns, so it includes everything printed
    // during the call.
    auto install = [&](CFURLRef *tool, std::string &report) {
        CapturedStdout out;
        const OSStatus err = MoreSecCopyHelperToolURLAndCheckBundled(
            bundle.Get(), templateName.Get(), kApplicationSupportFolderType, subFolder_.Get(), toolName_.Get(), tool);
        report = out.Finish();
        return err;
    };

    // Without the template nothing is searched: no report, no folder.
    CFURLRef tool = nullptr;
    // The report is replaced on each call to install.
    std::string report;
    EXPECT_EQ(install(&tool, report), coreFoundationUnknownErr);
    EXPECT_EQ(tool, nullptr);
    EXPECT_EQ(report, "");
    // Not even the user data folder is made when the template cannot be found.
    EXPECT_FALSE(std::filesystem::exists(user_.data()));

    std::filesystem::copy_file(templatePath_, bundlePath + "/Template");
    // Sets the bundled template's mode to 0755, so it is not set-user-ID.
    chmod((bundlePath + "/Template").c_str(), 0755);
    ASSERT_EQ(install(&tool, report), noErr);
    ScopedCF<CFURLRef> owned(tool);
    EXPECT_EQ(PathOf(tool), userTool_);
    EXPECT_EQ(ReadFile(userTool_), kContents);
    // "err = 2" is ENOENT from checking the tool that is not yet there. It has to open the report,
    // and no second check follows the copy.
    EXPECT_EQ(report.rfind("err = 2\n", 0), 0u) << "only the install's own check, before the copy";
}

} // namespace
