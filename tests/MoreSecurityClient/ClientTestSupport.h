// Helpers for the application side's tests: a scratch folder, captured standard output,
// files with chosen owner, mode and times, and the user's folders pointed at the scratch.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/CoreFoundation/CoreFoundation.h"
#include "Platform/CoreFoundation/CFURL.h"

// Makes a fresh, uniquely named folder under /tmp and removes it with everything inside when the
// test ends. If mkdtemp fails, the path stays empty and the destructor removes nothing.
class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array, not
        // a string literal.
        char pattern[] = "/tmp/halvane-client-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchFolder()
    {
        // The error_code overload of remove_all reports failures instead of throwing, so a folder
        // that cannot be removed never throws out of a destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Copying is forbidden so that only one object ever removes the folder.
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &path() const { return path_; }
    // Joins with one slash: folder / "Tool" gives "<path>/Tool".
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Everything written to standard output between construction and Finish.
class CapturedStdout {
public:
    // Flushes first so that output already buffered goes to the real standard output. Then it
    // keeps a duplicate of descriptor 1 and points descriptor 1 at an anonymous temporary file.
    CapturedStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~CapturedStdout() { Finish(); }
    // Safe to call more than once. The first call restores descriptor 1 and reads the file; later
    // calls, including the destructor's, find saved_ at -1 and return the text already gathered.
    // The flush has to come before dup2, or bytes still buffered in stdout would go to the real
    // output instead of the capture.
    const std::string &Finish()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            // The writes left the file position at the end, so it is rewound before reading back.
            std::rewind(file_);
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) text_.append(buffer, n);
            std::fclose(file_);
        }
        return text_;
    }

private:
    // -1 once Finish has run, or if dup failed.
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

inline void WriteFile(const std::string &path, const std::string &contents)
{
    // The unnamed stream truncates the file, writes the contents, and closes when the statement
    // ends, so the file is complete on the next line.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string ReadFile(const std::string &path)
{
    // Reads the whole file in binary mode, so bytes such as newlines come back unchanged.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owner first: a change of owner clears the set-user-ID bit.
inline void SetOwnerAndMode(const std::string &path, uid_t owner, mode_t mode)
{
    (void) !chown(path.c_str(), owner, static_cast<gid_t>(-1));
    (void) !chmod(path.c_str(), mode);
}

// Sets both the access time and the modification time to the same instant. Flags 0 means a
// symbolic link is followed.
inline void SetModificationTime(const std::string &path, time_t seconds, long nanoseconds)
{
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    (void) !utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline struct stat StatOf(const std::string &path)
{
    // lstat does not follow a final symbolic link. If it fails, the zeroed structure is returned,
    // so st_mode and st_ino read as 0.
    struct stat status {};
    (void) lstat(path.c_str(), &status);
    return status;
}

// The caller owns the returned URL. isDirectory marks it as a folder's URL.
inline CFURLRef CreateURL(const std::string &path, bool isDirectory = false)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path.c_str()),
                                                   static_cast<CFIndex>(path.size()), isDirectory);
}

inline std::string PathOf(CFURLRef url)
{
    // Paths longer than 1023 bytes do not fit this buffer.
    char path[1024] = "";
    CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8 *>(path), sizeof(path));
    return path;
}

inline CFStringRef CreateString(const std::string &text)
{
    // The caller owns the returned string and must release it.
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// Points the user domain's folders into a scratch folder for the test's life.
class UserFoldersIn {
public:
    explicit UserFoldersIn(const std::string &base) : data_(base + "/data"), cache_(base + "/cache")
    {
        // The old values are saved before being overwritten so that the destructor can put them
        // back.
        Save("XDG_DATA_HOME", savedData_);
        Save("XDG_CACHE_HOME", savedCache_);
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    }
    ~UserFoldersIn()
    {
        Restore("XDG_DATA_HOME", savedData_);
        Restore("XDG_CACHE_HOME", savedCache_);
    }
    // The user's application support folder; FSFindFolder makes it when asked to create.
    const std::string &data() const { return data_; }

private:
    // Records an unset variable as "" and a set one as "=" plus its value. A variable set to the
    // empty string is therefore kept apart from an unset one: "=" versus "".
    static void Save(const char *name, std::string &saved)
    {
        const char *value = getenv(name);
        saved = value != nullptr ? std::string("=") + value : "";
    }
    static void Restore(const char *name, const std::string &saved)
    {
        if (saved.empty()) {
            unsetenv(name);
        } else {
            // The + 1 skips the leading "=" that Save added.
            setenv(name, saved.c_str() + 1, 1);
        }
    }
    std::string data_, cache_, savedData_, savedCache_;
};

// A small file system mounted for one test; mounted() is false where the machine refuses.
class ScratchMount {
public:
    ScratchMount(const std::string &where, const char *type, const char *source, unsigned long flags,
                 const char *options)
        : where_(where)
    {
        // The mount point is created first, since mount needs an existing folder.
        std::filesystem::create_directories(where);
        mounted_ = mount(source, where.c_str(), type, flags, options) == 0;
    }
    ~ScratchMount()
    {
        // MNT_DETACH detaches the mount even if something inside is still in use.
        if (mounted_) (void) umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string where_;
    bool mounted_ = false;
};
