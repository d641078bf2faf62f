#include "Platform/CoreFoundation/CFURL.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace {

struct URLImpl : CFURLObject {
    std::string path; // absolute, no repeated or trailing slash except "/" itself
    bool isDirectory = false;
    // Owned reference to the URL's text, created in MakeURL and released in DestroyURL; it is
    // never null in a URL that MakeURL returned.
    CFStringRef string = nullptr;
};

// Asserts that url is non-null and of the URL type before the downcast, so every public function
// below that goes through it rejects other objects.
const URLImpl *Impl(CFURLRef url)
{
    HLV_ASSERT(url != nullptr && CFGetTypeID(url) == kCFURLTypeID);
    return static_cast<const URLImpl *>(url);
}

// Destroy operation for the URL type: releases the owned text, then deletes the URLImpl that
// MakeURL allocated.
void DestroyURL(CFObject *object) noexcept
{
    auto *url = static_cast<URLImpl *>(object);
    if (url->string != nullptr) {
        CFRelease(url->string);
    }
    delete url;
}

// Looks only at the path and the directory flag; the text need not be compared because MakeURL
// derives it from those two.
bool EqualURLs(CFTypeRef a, CFTypeRef b) noexcept
{
    const URLImpl *first = Impl(static_cast<CFURLRef>(a));
    const URLImpl *second = Impl(static_cast<CFURLRef>(b));
    return first->isDirectory == second->isDirectory && first->path == second->path;
}

const ForeignTypeOps kURLOps = {DestroyURL, EqualURLs};

// Unreserved characters and the sub-delimiters a path may hold stay as they are.
bool StaysUnescaped(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also matches the terminating NUL when c is zero, so the extra check keeps byte 0 from
    // counting as unescaped.
    return std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr && c != '\0';
}

// Copies kept characters and writes every other byte as '%' and two upper-case hex digits; for
// example a space (0x20) becomes "%20" and byte 0xE9 becomes "%E9".
void AppendEscaped(std::string &out, const std::string &path)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (StaysUnescaped(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

// Value of one hex digit in either case, or -1 for any other character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// False for a malformed escape or an escaped zero byte, which no path can hold.
bool Unescape(const std::string &in, std::string &out)
{
    // Each '%' must be followed by two hex digits; for example "a%2Fb" gives "a/b", so an escaped
    // slash becomes a real separator.
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Indices i+1 and i+2 must lie inside the string; a trailing "%4" fails here.
        if (i + 2 >= in.size()) {
            return false;
        }
        int high = HexValue(in[i + 1]);
        int low = HexValue(in[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return false;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Absolute, with repeated and trailing slashes dropped. False when the current directory
// is needed and cannot be found.
bool Normalise(const std::string &in, std::string &out)
{
    std::string absolute;
    // An empty or relative path gets the current directory and a slash in front; for example
    // "a//b/" under "/home" becomes "/home/a//b/", then "/home/a/b" below.
    if (in.empty() || in[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return false;
        }
        absolute = cwd;
        absolute.push_back('/');
    }
    absolute += in;
    out.clear();
    // Drops any slash that directly follows another.
    for (char c : absolute) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    // Stops at length 1 so the root keeps its single "/".
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return true;
}

// Returns a new URL, or null when the path is empty or holds a NUL, the current directory is
// needed and unavailable, or an allocation fails.
CFURLRef MakeURL(const std::string &rawPath, bool isDirectory) noexcept
{
    // A function-local static is initialised once, so the destroy and equality operations are
    // registered before the first URL of this type exists.
    static const bool registered = (RegisterForeignType(kCFURLTypeID, &kURLOps), true);
    (void)registered;
    // A NUL byte could not reach the file system calls, which take the path as a C string.
    if (rawPath.empty() || rawPath.find('\0') != std::string::npos) {
        return nullptr;
    }
    URLImpl *url = New<URLImpl>();
    if (url == nullptr) {
        return nullptr;
    }
    InitHeader(url, kCFURLTypeID);
    try {
        if (!Normalise(rawPath, url->path)) {
            delete url;
            return nullptr;
        }
        // The root is always a directory.
        url->isDirectory = isDirectory || url->path == "/";
        std::string text = "file://";
        AppendEscaped(text, url->path);
        if (url->isDirectory && url->path != "/") {
            text.push_back('/');
        }
        // Escaping leaves only ASCII, so the text is valid UTF-8.
        url->string = MakeStringFromValidUTF8(text.data(), text.size());
    } catch (const std::bad_alloc &) {
        url->string = nullptr;
    }
    // Covers both a null string and a caught bad_alloc; the URL is deleted directly because it was
    // never handed out.
    if (url->string == nullptr) {
        delete url;
        return nullptr;
    }
    return url;
}

// ASCII case-insensitive prefix test, so "FILE:" and "file:" both match.
bool StartsWithNoCase(const std::string &text, const char *prefix)
{
    size_t length = std::strlen(prefix);
    return text.size() >= length && strncasecmp(text.data(), prefix, length) == 0;
}

// Anything not listed becomes kCFURLUnknownError.
SInt32 ResourceErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return kCFURLResourceNotFoundError;
    case EACCES:
    case EPERM:
        return kCFURLResourceAccessViolationError;
    case ELOOP:
    case ENAMETOOLONG:
        return kCFURLImproperArgumentsError;
    default:
        return kCFURLUnknownError;
    }
}

// Buffers from malloc and realloc have to be released with free, which the default unique_ptr
// deleter would not do.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// Closes the descriptor on every return path of the resource reader; a negative value from a
// failed open is held but not closed.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd()
    {
        if (fd_ >= 0) {
            close(fd_); // never retried: the descriptor is gone either way
        }
    }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads to end of file, refusing more than kCFURLMaxResourceSize bytes. Returns 0 or a URL error code.
SInt32 ReadWhole(int fd, size_t sizeHint, std::unique_ptr<UInt8, FreeDeleter> &bytes, size_t &length)
{
    const auto limit = static_cast<size_t>(kCFURLMaxResourceSize);
    // One byte past the expected size lets a file of exactly sizeHint bytes be read and its end
    // seen by a zero-length read without growing; small hints start at 4096.
    size_t capacity = (sizeHint < 4096 ? 4096 : sizeHint + 1);
    // limit + 1 bytes are enough to tell that a file exceeds the limit.
    if (capacity > limit + 1) {
        capacity = limit + 1;
    }
    bytes.reset(static_cast<UInt8 *>(std::malloc(capacity)));
    if (!bytes) {
        return kCFURLUnknownError;
    }
    length = 0;
    for (;;) {
        if (length == capacity) {
            if (capacity > limit) {
                return kCFURLImproperArgumentsError; // grew past the limit while we read
            }
            // Doubles, but past half the limit jumps straight to limit + 1; with the 64 MiB limit
            // a 40 MiB buffer becomes 64 MiB plus one byte, not 80 MiB.
            size_t larger = (capacity > limit / 2) ? limit + 1 : capacity * 2;
            // On success realloc has taken over the old block, so the unique_ptr gives it up
            // without freeing and adopts the new one; on failure the old block stays owned and is
            // freed on return.
            void *grown = std::realloc(bytes.get(), larger);
            if (grown == nullptr) {
                return kCFURLUnknownError;
            }
            (void)bytes.release();
            bytes.reset(static_cast<UInt8 *>(grown));
            capacity = larger;
        }
        // Reads into the unused tail; a short read just loops again.
        ssize_t got = read(fd, bytes.get() + length, capacity - length);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ResourceErrorFromErrno(errno);
        }
        if (got == 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    if (length > limit) {
        return kCFURLImproperArgumentsError;
    }
    return 0;
}

} // namespace

CFTypeID CFURLGetTypeID() { return kCFURLTypeID; }

// The allocator is ignored; exactly bufLen bytes are taken, so an embedded zero byte reaches
// MakeURL and gives null.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8 *buffer, CFIndex bufLen,
                                                 Boolean isDirectory)
{
    HLV_ASSERT(buffer != nullptr && bufLen >= 0);
    try {
        std::string path(reinterpret_cast<const char *>(buffer), static_cast<size_t>(bufLen));
        return MakeURL(path, isDirectory);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Only the POSIX style is accepted; the string's UTF-8 bytes, without the terminator, become the
// path.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory)
{
    HLV_ASSERT(filePath != nullptr && pathStyle == kCFURLPOSIXPathStyle);
    CFIndex length = 0;
    const char *bytes = CFStringGetUTF8Bytes(filePath, &length);
    return CFURLCreateFromFileSystemRepresentation(alloc, reinterpret_cast<const UInt8 *>(bytes), length,
                                                   isDirectory);
}

// The allocator is ignored. The text is reduced to a percent-escaped absolute path, unescaped, and
// given to MakeURL.
CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL)
{
    HLV_ASSERT(URLString != nullptr);
    try {
        CFIndex length = 0;
        const char *bytes = CFStringGetUTF8Bytes(URLString, &length);
        std::string text(bytes, static_cast<size_t>(length));
        if (text.find_first_of("?#") != std::string::npos) {
            return nullptr; // queries and fragments mean nothing for a file
        }
        // A colon counts as a scheme separator only before the first slash: "x:y/z" is refused as
        // another scheme, while "dir/a:b" is a relative reference.
        size_t colon = text.find(':');
        size_t slash = text.find('/');
        bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
        std::string escapedPath;
        if (hasScheme) {
            if (!StartsWithNoCase(text, "file:")) {
                return nullptr;
            }
            // Skips the five characters of "file:".
            std::string rest = text.substr(5);
            if (rest.compare(0, 2, "//") == 0) {
                size_t pathStart = rest.find('/', 2);
                if (pathStart == std::string::npos) {
                    return nullptr;
                }
                std::string host = rest.substr(2, pathStart - 2);
                if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) {
                    return nullptr;
                }
                escapedPath = rest.substr(pathStart);
            } else if (!rest.empty() && rest[0] == '/') {
                escapedPath = rest;
            } else {
                return nullptr;
            }
        } else {
            // Without a scheme a base URL is needed, even when the reference starts with a slash.
            if (baseURL == nullptr || text.empty()) {
                return nullptr;
            }
            if (text[0] == '/') {
                escapedPath = text;
            } else {
                const URLImpl *base = Impl(baseURL);
                std::string folder = base->path;
                // A base that is not a directory gives only its parent folder: base "/a/b" with
                // "c" builds "/a//c", which MakeURL turns into "/a/c".
                if (!base->isDirectory) {
                    folder.erase(folder.rfind('/') + 1);
                }
                std::string escapedFolder;
                // The folder is escaped because the whole path is unescaped afterwards; a '%'
                // already in the base path would otherwise be decoded.
                AppendEscaped(escapedFolder, folder);
                escapedPath = escapedFolder + "/" + text;
            }
        }
        std::string path;
        if (!Unescape(escapedPath, path)) {
            return nullptr;
        }
        // Every branch gives a non-empty escaped path and each character or escape unescapes to
        // one byte, so path is not empty here; a trailing slash, escaped or not, marks a
        // directory.
        bool isDirectory = path.back() == '/';
        return MakeURL(path, isDirectory);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The component is joined after a slash and normalised by MakeURL, so its trailing or doubled
// slashes are dropped and an empty component gives the base path back.
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory)
{
    const URLImpl *base = Impl(url);
    HLV_ASSERT(pathComponent != nullptr);
    try {
        CFIndex length = 0;
        const char *bytes = CFStringGetUTF8Bytes(pathComponent, &length);
        std::string path = base->path;
        if (path != "/") {
            path.push_back('/');
        }
        path.append(bytes, static_cast<size_t>(length));
        return MakeURL(path, isDirectory);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// resolveAgainstBase is ignored.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8 *buffer, CFIndex maxBufLen)
{
    const URLImpl *impl = Impl(url);
    HLV_ASSERT(buffer != nullptr && maxBufLen >= 0);
    // Room is needed for the terminator too: "/tmp" needs 5 bytes.
    if (impl->path.size() + 1 > static_cast<size_t>(maxBufLen)) {
        return false;
    }
    std::memcpy(buffer, impl->path.c_str(), impl->path.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle)
{
    const URLImpl *impl = Impl(anURL);
    HLV_ASSERT(pathStyle == kCFURLPOSIXPathStyle);
    // A path made from raw file-system bytes may not be UTF-8, and the string layer takes only
    // valid UTF-8.
    if (!IsValidUTF8(impl->path.data(), impl->path.size())) {
        return nullptr;
    }
    return MakeStringFromValidUTF8(impl->path.data(), impl->path.size());
}

// Stays valid as long as the URL, which releases it on destruction.
CFStringRef CFURLGetString(CFURLRef anURL) { return Impl(anURL)->string; }

Boolean CFURLHasDirectoryPath(CFURLRef anURL) { return Impl(anURL)->isDirectory; }

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef url, CFDataRef *resourceData,
                                                 CFDictionaryRef *properties, CFArrayRef desiredProperties,
                                                 SInt32 *errorCode)
{
    const URLImpl *impl = Impl(url);
    HLV_ASSERT(desiredProperties == nullptr);
    // Outputs are cleared first so that every failure leaves them null.
    if (resourceData != nullptr) {
        *resourceData = nullptr;
    }
    if (properties != nullptr) {
        *properties = nullptr;
    }
    SInt32 error = 0;
    // Non-blocking so that a FIFO put where a file was expected cannot hang us; it is refused below.
    ScopedFd fd(open(impl->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // fstat on the open descriptor checks the same file that is then read, not whatever the path
    // names later.
    struct stat status;
    if (fd.get() < 0) {
        error = ResourceErrorFromErrno(errno);
    } else if (fstat(fd.get(), &status) < 0) {
        error = ResourceErrorFromErrno(errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = kCFURLImproperArgumentsError;
    } else if (status.st_size > kCFURLMaxResourceSize) {
        error = kCFURLImproperArgumentsError;
    } else if (resourceData != nullptr) {
        // Reached only for a regular file within the limit when the caller wants the data; with
        // resourceData null the checks alone decide the result.
        std::unique_ptr<UInt8, FreeDeleter> bytes;
        size_t length = 0;
        // The fstat size is only a hint; ReadWhole enforces the limit again in case the file grew.
        error = ReadWhole(fd.get(), static_cast<size_t>(status.st_size), bytes, length);
        if (error == 0) {
            CFDataRef data = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes.get(),
                                                         static_cast<CFIndex>(length), kCFAllocatorMalloc);
            // The buffer stays owned by the unique_ptr until the data object exists, so a failed
            // creation still frees it.
            if (data == nullptr) {
                error = kCFURLUnknownError;
            } else {
                (void)bytes.release(); // the data object frees them now
                *resourceData = data;
            }
        }
    }
    if (errorCode != nullptr) {
        *errorCode = error;
    }
    return error == 0;
}
