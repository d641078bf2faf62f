/*
 * Tests MoreUNIXRead and MoreUNIXWrite, which must finish whole transfers despite EINTR and report
 * a vanished peer as EPIPE along with the byte count. The tests also cover MoreUNIXErrno and the
 * assertion that SIGPIPE is ignored before writing. WithInterruptions runs a body while a helper
 * thread keeps sending SIGUSR1 to the body's thread every 2 ms.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>

#include "MoreSecurity/MoreUNIX.h"
#include "tests/MoreSecurity/TestSupport.h"

namespace {

// An empty handler is enough: catching the signal is what interrupts the blocking call.
void NoteSignal(int) {}

// Interrupts the calling thread's blocking call now and then while body runs.
template <typename Body> void WithInterruptions(Body body)
{
    struct sigaction action {};
    action.sa_handler = NoteSignal; // no SA_RESTART: the call sees EINTR
    sigaction(SIGUSR1, &action, nullptr);
    // Captured on the calling thread so signals reach the thread running body, not the
    // interrupter.
    const pthread_t target = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    body();
    done = true;
    interrupter.join();
    // Restored only after the interrupter has joined, so no further signal arrives under the
    // default action.
    signal(SIGUSR1, SIG_DFL);
}

TEST(ReliableIO, ReadAndWriteResumeAfterSignalsAndCountEveryByte)
{
    ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
    SocketPair pair;
    // 4 MiB is far more than the socket buffers hold, so the write blocks repeatedly and gets
    // interrupted many times.
    const std::string payload(4 * 1024 * 1024, 'p');
    std::string received(payload.size(), '\0');
    size_t bytesRead = 0;
    int readErr = -1;
    std::thread reader([&] {
        // The reader waits so that the writer is already blocked when reading starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the writer blocks first
        readErr = MoreUNIXRead(pair.fds[0], received.data(), received.size(), &bytesRead);
    });
    size_t bytesWritten = 0;
    int writeErr = -1;
    WithInterruptions([&] { writeErr = MoreUNIXWrite(pair.fds[1], payload.data(), payload.size(), &bytesWritten); });
    reader.join();
    EXPECT_EQ(writeErr, 0);
    EXPECT_EQ(readErr, 0);
    EXPECT_EQ(bytesWritten, payload.size());
    EXPECT_EQ(bytesRead, payload.size());
    EXPECT_EQ(received, payload);

    // And a read that is interrupted while it waits.
    std::thread lateWriter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void) !write(pair.fds[1], "abcd", 4);
    });
    char four[4];
    // The read waits about 30 ms for data while being interrupted, which exercises a resumed read
    // rather than a resumed write.
    WithInterruptions([&] { readErr = MoreUNIXRead(pair.fds[0], four, 4, &bytesRead); });
    lateWriter.join();
    EXPECT_EQ(readErr, 0);
    EXPECT_EQ(std::string(four, 4), "abcd");
}

TEST(ReliableIO, ClosedPeerGivesEPIPEAndTheProcessCarriesOn)
{
    ASSERT_EQ(MoreUNIXSetSIGPIPEIgnored(), 0);
    SocketPair pair;
    pair.CloseEnd(0);
    size_t written = 99;
    // On failure the count is still set, to 0 here, overwriting the 99.
    EXPECT_EQ(MoreUNIXWrite(pair.fds[1], "x", 1, &written), EPIPE);
    EXPECT_EQ(written, 0u);

    SocketPair other;
    (void) !write(other.fds[1], "ab", 2);
    other.CloseEnd(1);
    char buffer[4];
    size_t got = 0;
    // Two bytes arrive, then end of stream, so the partial count of 2 comes back with EPIPE.
    EXPECT_EQ(MoreUNIXRead(other.fds[0], buffer, 4, &got), EPIPE);
    EXPECT_EQ(got, 2u);
    // A zero-length read succeeds even at end of stream.
    EXPECT_EQ(MoreUNIXRead(other.fds[0], buffer, 0, &got), 0);

    // A peer that closes with our bytes still unread makes Linux answer ECONNRESET: gone all the same.
    SocketPair reset;
    // Bytes written from end 0 sit unread at end 1 when end 1 closes.
    ASSERT_EQ(write(reset.fds[0], "unread", 6), 6);
    reset.CloseEnd(1);
    EXPECT_EQ(MoreUNIXRead(reset.fds[0], buffer, 4, &got), EPIPE);
    int descriptor = -1;
    EXPECT_EQ(MoreUNIXReadDescriptor(reset.fds[0], &descriptor), EPIPE);
}

TEST(ReliableIO, ErrnoConversionLooksAtTheSignOnly)
{
    // errno is set beforehand: non-negative results map to 0 whatever errno holds, and any
    // negative result maps to errno.
    errno = EBADF;
    EXPECT_EQ(MoreUNIXErrno(0), 0);
    EXPECT_EQ(MoreUNIXErrno(17), 0);
    EXPECT_EQ(MoreUNIXErrno(-1), EBADF);
    EXPECT_EQ(MoreUNIXErrno(-7), EBADF);
}

TEST(ReliableIODeathTest, WriteInsistsOnIgnoredSIGPIPE)
{
    // The threadsafe style re-runs the test binary for the death test, which suits a process that
    // may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Even a zero-byte write aborts when SIGPIPE has its default action; the assertion text names
    // the check.
    EXPECT_DEATH(
        {
            signal(SIGPIPE, SIG_DFL);
            char byte = 0;
            MoreUNIXWrite(1, &byte, 0, nullptr);
        },
        "sa_handler == SIG_IGN");
}

} // namespace
