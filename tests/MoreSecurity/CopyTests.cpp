/*
 * Tests MoreUNIXCopyDescriptorToDescriptor and MoreUNIXCopyFile, each test in a fresh temporary
 * directory that the fixture creates in SetUp and deletes in TearDown. The stream-copy test pours
 * known bytes through a pipe into a seqpacket socket, so each write the copy makes shows up as one
 * record, and the record sizes are compared with the expected passes. The file-copy tests check
 * the copied contents, the permission bits, and timestamps cut to microseconds. They also check
 * that an existing destination keeps its own mode and that failures come back as errno values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "MoreSecurity/MoreUNIX.h"
#include "tests/MoreSecurity/TestSupport.h"

namespace {

class Copying : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The death test in ReliableIOTests shows MoreUNIXWrite asserts that SIGPIPE is ignored,
        // so every fixture sets this before any copy writes.
        ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
        // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/halvane-copy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the whole directory with everything the test left in it; the negation discards
    // system's result without a warning.
    void TearDown() override { (void) !system(("rm -rf " + dir_).c_str()); }
    std::string Path(const char *name) const { return dir_ + "/" + name; }
    static void WriteFile(const std::string &path, const std::string &contents, mode_t mode)
    {
        // The file is created 0600 and the requested mode is applied with fchmod afterwards. The
        // umask affects open's mode but not fchmod, so bits such as set-user-ID in 04555 reach the
        // file exactly.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        fchmod(fd, mode);
        close(fd);
    }
    static std::string ReadFile(const std::string &path)
    {
        std::string contents;
        const int fd = open(path.c_str(), O_RDONLY);
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) contents.append(buffer, static_cast<size_t>(n));
        close(fd);
        return contents;
    }
    std::string dir_;
};

// The writes a stream copy makes, seen as the sizes of what arrives on a pipe per pass is not
// observable, so a socket with message boundaries records them.
std::vector<size_t> CopyAndRecordWrites(const std::string &contents)
{
    int source[2], dest[2];
    EXPECT_EQ(pipe(source), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, dest), 0);
    // The copy runs on this thread before anything is received, so the socket buffers and the pipe
    // are raised to 1 MiB. That way 65537 bytes fit on both sides without blocking.
    const int sndbuf = 1 << 20;
    setsockopt(dest[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    setsockopt(dest[0], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf));
    fcntl(source[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(write(source[1], contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    // Closing the write end lets the copy see end of file once the pipe is drained.
    close(source[1]);
    EXPECT_EQ(MoreUNIXCopyDescriptorToDescriptor(source[0], dest[1]), 0);
    close(source[0]);
    // With the sending end closed, recv returns 0 after the last record and ends the loop.
    close(dest[1]);
    std::vector<size_t> writes;
    // The 128 KiB buffer is larger than any expected record, so no record is cut short on receipt.
    std::vector<char> buffer(1 << 17);
    ssize_t n;
    while ((n = recv(dest[0], buffer.data(), buffer.size(), 0)) > 0) writes.push_back(static_cast<size_t>(n));
    close(dest[0]);
    return writes;
}

TEST_F(Copying, StreamCopyMovesWhole64KiBPassesAndEndsWithTheRemainder)
{
    // A zero-length write on a seqpacket socket sends an empty record the receiver cannot tell
    // from the end, so empty passes show as missing records: 65536 gives one full record.
    EXPECT_EQ(CopyAndRecordWrites(std::string(65536, 'a')), std::vector<size_t>({65536}));
    // 65537 bytes give one full 65536-byte pass followed by a final pass of the remaining 1 byte.
    EXPECT_EQ(CopyAndRecordWrites(std::string(65537, 'a')), std::vector<size_t>({65536, 1}));
    EXPECT_EQ(CopyAndRecordWrites(std::string(3, 'a')), std::vector<size_t>({3}));
}

TEST_F(Copying, FileCopyTakesContentsPermissionBitsAndTimesToTheMicrosecond)
{
    const std::string source = Path("source"), dest = Path("dest");
    // 04555 is set-user-ID plus read and execute for all; the copy is expected to keep 0555 and
    // drop the set-user-ID bit.
    WriteFile(source, std::string(70000, 'z'), 04555);
    // The first entry is the access time and the second the modification time, each with
    // nanoseconds that are not whole microseconds.
    const timespec times[2] = {{1700000000, 987654321}, {1600000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    // A zero umask lets st_mode show exactly the bits the copy chose; the old mask is restored
    // straight after.
    const mode_t oldMask = umask(0);
    EXPECT_EQ(MoreUNIXCopyFile(source.c_str(), dest.c_str()), 0);
    umask(oldMask);
    struct stat copied {};
    ASSERT_EQ(stat(dest.c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode, 0100555u); // no set-user-ID
    EXPECT_EQ(copied.st_mtim.tv_sec, 1600000000);
    // 123456789 nanoseconds kept to the microsecond becomes 123456000.
    EXPECT_EQ(copied.st_mtim.tv_nsec, 123456000);
    EXPECT_EQ(copied.st_atim.tv_nsec, 987654000);
    EXPECT_EQ(ReadFile(dest), std::string(70000, 'z'));

    // An empty source gives an empty copy with the source's times.
    WriteFile(source, "", 0644);
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    EXPECT_EQ(MoreUNIXCopyFile(source.c_str(), dest.c_str()), 0);
    ASSERT_EQ(stat(dest.c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, 0);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1600000000);
}

TEST_F(Copying, ExistingDestinationKeepsItsModeAndAMissingSourceLeavesItAlone)
{
    const std::string source = Path("source"), dest = Path("dest");
    WriteFile(source, "new", 0755);
    // The destination already exists with mode 0600, so the copy replaces its contents while its
    // mode stays 0600 instead of taking the source's 0755.
    WriteFile(dest, "old contents", 0600);
    EXPECT_EQ(MoreUNIXCopyFile(source.c_str(), dest.c_str()), 0);
    struct stat copied {};
    ASSERT_EQ(stat(dest.c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(dest), "new");

    // The failure comes back as the return value, and the destination keeps its earlier contents.
    EXPECT_EQ(MoreUNIXCopyFile(Path("missing").c_str(), dest.c_str()), ENOENT);
    EXPECT_EQ(ReadFile(dest), "new");
    // The destination's parent directory does not exist, which also gives ENOENT.
    EXPECT_EQ(MoreUNIXCopyFile(source.c_str(), Path("no/such/dir").c_str()), ENOENT);
}

} // namespace
