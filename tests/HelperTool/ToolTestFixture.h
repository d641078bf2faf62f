// The fixture of the tests that run HelperToolScratch: its schedule lives under one folder of
// this build, which every test of this program may touch. ctest runs tests in parallel, each
// in its own process, so a test holds a lock on that folder from set-up to tear-down and
// starts from an empty schedule.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "MoreSecurity/MoreUNIX.h"
#include "Platform/PowerEvents/PowerEvents.h"
#include "tests/Authorization/AuthorizationTestSupport.h"
#include "tests/HelperTool/ToolClient.h"

namespace tooltest {

inline const std::string kStateFolder = HALVANE_TOOL_STATE;
inline const std::string kScratchTool = HALVANE_SCRATCH_TOOL;
inline const std::string kTestTool = HALVANE_TEST_TOOL;
inline constexpr const char *kGrantedUser = "halvane-ok";
inline constexpr const char *kDeniedUser = "halvane-no";

// Whole seconds a day ahead: the schedule refuses times that are not in the future.
inline int64_t Tomorrow(int64_t plusSeconds = 0) { return static_cast<int64_t>(std::time(nullptr)) + 86400 + plusSeconds; }

class ScratchToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the tool tests need root";
        ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);  // every framework write requires it
        // Unprivileged, the tool lists the schedule as its user, who must reach the folder.
        for (auto folder = std::filesystem::path(kStateFolder).parent_path(); folder != folder.root_path();
             folder = folder.parent_path()) {
            struct stat status {};
            ASSERT_TRUE(stat(folder.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) != 0)
                << folder << " must be searchable by other users: the tool runs as test users here";
        }
        // The tool's store must sit in a folder only root can change.
        mkdir(kStateFolder.c_str(), 0755);
        ASSERT_EQ(chown(kStateFolder.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(kStateFolder.c_str(), 0755), 0);
        lock_ = open((kStateFolder + "/tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
        std::filesystem::remove_all(kStateFolder + "/power");
        PowerEventsSetLocations((kStateFolder + "/power/power-events.plist").c_str(),
                                (kStateFolder + "/wakealarm").c_str());
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(kStateFolder + "/power", ignored);
        if (lock_ >= 0) close(lock_);  // and with it the lock
    }

    // The scratch tool as a root-owned set-user-ID copy in a fresh folder under /tmp.
    std::string SetUIDCopy()
    {
        if (setUIDCopy_.empty()) setUIDCopy_ = folder_.Install(kScratchTool, 0, 0, 04555);
        EXPECT_FALSE(setUIDCopy_.empty());
        return setUIDCopy_;
    }

    ToolFolder folder_;

private:
    int lock_ = -1;
    std::string setUIDCopy_;
};

}  // namespace tooltest
