// File-digest throughput of NTQGeneralCipher::hashContenstOfFile beside the coreutils tools,
// on one 64 MiB file in one run (page cache warm for both).
//
// Usage: ntq_general_cipher_bench [folder] [rounds]
//   folder  where the 64 MiB test file is made (default $TMPDIR or /tmp)
//   rounds  timed runs per contender; the best is reported (default 5)
#include "NTQGeneralCipher/NTQGeneralCipher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so each tool runs with this process's environment.
extern char **environ;

namespace {

// 64 MiB in all, which MakeFile writes as 64 blocks of 1 MiB; MBPerSecond divides this size by one
// run's time.
constexpr size_t kFileSize = 64u << 20;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Rates use 10^6-byte megabytes, so 64 MiB is 67.108864 MB and a 0.1 s run gives about 671.1 MB/s;
// a zero time gives 0 instead of dividing by zero.
double MBPerSecond(double seconds)
{
    return seconds > 0 ? (kFileSize / 1e6) / seconds : 0;
}

bool MakeFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    // A fixed seed gives the file the same content on every run.
    std::mt19937_64 generator(20240601);
    // The block holds 2^17 words of 8 bytes each, which is why every byte count below multiplies
    // by 8.
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    bool ok = true;
    // The loop stops at the first failed write; kFileSize is a whole number of blocks, so success
    // takes exactly 64 writes.
    for (size_t written = 0; ok && written < kFileSize; written += block.size() * 8) {
        for (auto &word : block) {
            word = generator();
        }
        // A short write counts as a failure, the same as -1.
        ok = write(fd, block.data(), block.size() * 8) == static_cast<ssize_t>(block.size() * 8);
    }
    // The file is closed even after a failed write, and an error from close also fails the result.
    return close(fd) == 0 && ok;
}

// Best wall time of running a tool on the file, its output thrown away; none if it cannot run.
std::optional<double> TimeTool(const std::vector<std::string> &arguments, int rounds)
{
    std::optional<double> best;
    for (int round = 0; round < rounds; round++) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output and errors both go to /dev/null, so the speed of a terminal or pipe stays out of
        // the timing.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The clock starts before the spawn, so a tool's figure includes starting its process,
        // which the class figures do not.
        const Clock::time_point start = Clock::now();
        pid_t pid = -1;
        // posix_spawnp searches PATH for the tool; an error here, such as a missing tool, gives up
        // on every round and not just this one.
        const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            return std::nullopt;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds = Seconds(Clock::now() - start);
        // A nonzero exit or death by signal also empties the whole result, so such a tool shows as
        // n/a.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::nullopt;
        }
        // Only the fastest round is kept.
        if (!best || seconds < *best) {
            best = seconds;
        }
    }
    return best;
}

std::optional<double> TimeClass(const std::string &path, int scheme, int length, int rounds)
{
    std::optional<double> best;
    for (int round = 0; round < rounds; round++) {
        const Clock::time_point start = Clock::now();
        // The scheme and length come from the Row table; an empty digest ends the measurement with
        // no figure.
        const std::optional<std::string> digest = NTQGeneralCipher::hashContenstOfFile(path, scheme, length, false);
        const double seconds = Seconds(Clock::now() - start);
        if (!digest) {
            return std::nullopt;
        }
        if (!best || seconds < *best) {
            best = seconds;
        }
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const char *tmp = std::getenv("TMPDIR");
    // An explicit folder wins, and an unset or empty TMPDIR falls back to /tmp.
    const std::string folder = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    // A non-numeric or nonpositive count makes atoi give 0 or less, which is raised to 1.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // The process id in the name keeps runs at the same time from writing to the same file.
    const std::string path = folder + "/ntq-cipher-bench-" + std::to_string(getpid()) + ".bin";
    if (!MakeFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    // Warm the page cache once, so every contender reads from memory.
    NTQGeneralCipher::hashContenstOfFile(path, 3, 16);

    // Each row pairs the class's scheme number and digest length with a command line that computes
    // the same digest.
    struct Row {
        const char *name;
        int scheme;
        int length;
        std::vector<std::string> tool; // the coreutils tool (RIPEMD-160 has none: openssl dgst)
    };
    const Row rows[] = {
        {"SHA-1", 1, 20, {"sha1sum", path}},
        {"RIPEMD-160", 2, 20, {"openssl", "dgst", "-ripemd160", path}},
        {"MD5", 3, 16, {"md5sum", path}},
        {"SHA-256", 4, 32, {"sha256sum", path}},
    };
    std::printf("File digest of a 64 MiB file, best of %d runs, MB/s (10^6 bytes per second)\n", rounds);
    std::printf("%-11s %12s  %-22s %12s  %s\n", "scheme", "class MB/s", "tool", "tool MB/s", "class speed / tool speed");
    bool allWithin = true;
    for (const Row &row : rows) {
        const std::optional<double> mine = TimeClass(path, row.scheme, row.length, rounds);
        const std::optional<double> theirs = TimeTool(row.tool, rounds);
        // The openssl row's name also carries its subcommand and option, giving "openssl dgst
        // -ripemd160"; the two-word commands show only the tool.
        std::string toolName = row.tool[0];
        if (row.tool.size() > 2) {
            toolName += " " + row.tool[1] + " " + row.tool[2];
        }
        const double mineRate = mine ? MBPerSecond(*mine) : 0;
        const double theirRate = theirs ? MBPerSecond(*theirs) : 0;
        if (mine && theirs) {
            // The printed column is the inverse of this ratio, so 0.80 means the class runs at 80%
            // of the tool's speed.
            const double ratio = theirRate / mineRate; // >1: the tool is faster
            std::printf("%-11s %12.1f  %-22s %12.1f  %.2f%s\n", row.name, mineRate, toolName.c_str(), theirRate,
                        1 / ratio, ratio > 1.5 ? "  (class slower than 1.5x the tool)" : "");
            // RIPEMD-160 (scheme 2) is measured against openssl rather than coreutils, so it can
            // be marked in its row but never counts against the goal.
            if (ratio > 1.5 && row.scheme != 2) {
                allWithin = false;
            }
        } else {
            // Without both figures, the row prints each rate on its own, showing "failed" for the
            // class and "n/a" for the tool.
            std::printf("%-11s %12s  %-22s %12s\n", row.name, mine ? std::to_string(mineRate).c_str() : "failed",
                        toolName.c_str(), theirs ? std::to_string(theirRate).c_str() : "n/a");
        }
    }
    std::printf("goal (class within 1.5x of sha1sum, md5sum, sha256sum): %s\n", allWithin ? "met" : "NOT met");
    // The test file is removed only here, after all rows.
    unlink(path.c_str());
    return 0;
}
