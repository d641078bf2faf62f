/*
 * Wraps a folder in a bundle object that keeps its path and a retained URL, and can load the
 * shared library named after the folder. Creation checks that the URL names a folder and, on the
 * first call, registers the destroy and equality operations for the bundle type. Loading happens
 * once, either through CFBundleLoadExecutable or lazily on the first symbol lookup. The library
 * handle stays open until the bundle is destroyed. Auxiliary executables are found by checking
 * fixed places under the folder.
 */
#include "Platform/CoreFoundation/CFBundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <new>
#include <string>

#include "Platform/CoreFoundation/CFInternal.h"

using namespace cfinternal;

namespace {

// The URL is retained by CFBundleCreate and released on destruction. The handle stays null until a
// load succeeds. The path is the file-system form taken from the URL.
struct BundleImpl : CFBundleObject {
    CFURLRef url = nullptr;
    std::string path; // the folder, as the URL gives it
    void *handle = nullptr;
};

BundleImpl *Impl(CFBundleRef bundle)
{
    HLV_ASSERT(bundle != nullptr && CFGetTypeID(bundle) == kCFBundleTypeID);
    return static_cast<BundleImpl *>(bundle);
}

// Reached through kBundleOps once the type is registered. The library is closed before the URL is
// released and the object deleted.
void DestroyBundle(CFObject *object) noexcept
{
    auto *bundle = static_cast<BundleImpl *>(object);
    if (bundle->handle != nullptr) {
        dlclose(bundle->handle);
    }
    CFRelease(bundle->url);
    delete bundle;
}

// Two bundle objects are never the same bundle: each holds its own loaded code.
bool EqualBundles(CFTypeRef, CFTypeRef) noexcept { return false; }

// Registered in CFBundleCreate before the first bundle object exists.
const ForeignTypeOps kBundleOps = {DestroyBundle, EqualBundles};

// stat follows symbolic links. Any one of the user, group or other execute bits is enough.
bool IsRegularExecutable(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// "<folder>/<folder's name without extension>"
std::string ExecutablePath(const std::string &folder)
{
    // For "/a/Tool.bundle" the name becomes "Tool.bundle", then "Tool", giving
    // "/a/Tool.bundle/Tool". With no slash, rfind gives npos and npos + 1 is 0, so the whole
    // string is kept. Requiring dot > 0 keeps a name like ".hidden" whole.
    std::string name = folder.substr(folder.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return folder + "/" + name;
}

} // namespace

CFTypeID CFBundleGetTypeID() { return kCFBundleTypeID; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    // The static initialiser runs once, on the first create, so the ops are in place before any
    // bundle can be released.
    static const bool registered = (RegisterForeignType(kCFBundleTypeID, &kBundleOps), true);
    (void)registered;
    HLV_ASSERT(bundleURL != nullptr);
    UInt8 path[PATH_MAX];
    if (!CFURLGetFileSystemRepresentation(bundleURL, true, path, sizeof path)) {
        return nullptr;
    }
    struct stat status;
    // stat follows symbolic links, so a link to a folder is accepted and a regular file is
    // refused.
    if (stat(reinterpret_cast<const char *>(path), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return nullptr;
    }
    BundleImpl *bundle = New<BundleImpl>();
    if (bundle == nullptr) {
        return nullptr;
    }
    // The header is not yet initialised here, so a failed copy is undone with a plain delete
    // rather than a release.
    try {
        bundle->path = reinterpret_cast<const char *>(path);
    } catch (const std::bad_alloc &) {
        delete bundle;
        return nullptr;
    }
    InitHeader(bundle, kCFBundleTypeID);
    bundle->url = static_cast<CFURLRef>(CFRetain(bundleURL));
    return bundle;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    return static_cast<CFURLRef>(CFRetain(Impl(bundle)->url));
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle)
{
    BundleImpl *impl = Impl(bundle);
    // A second call reuses the open handle instead of opening the library again.
    if (impl->handle != nullptr) {
        return true;
    }
    try {
        std::string executable = ExecutablePath(impl->path);
        if (!IsRegularExecutable(executable)) {
            return false;
        }
        // If dlopen fails the handle stays null, so the call returns false and a later call tries
        // again. RTLD_LOCAL keeps the library's symbols out of the global lookup.
        impl->handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return impl->handle != nullptr;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) { return Impl(bundle)->handle != nullptr; }

void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName)
{
    HLV_ASSERT(functionName != nullptr);
    if (!CFBundleLoadExecutable(bundle)) {
        return nullptr;
    }
    CFIndex length = 0;
    const char *name = CFStringGetUTF8Bytes(functionName, &length);
    // For a name holding "ab", a zero byte, then "c", the length is 4 but the count up to the
    // first zero is 2, so the call returns null.
    if (static_cast<size_t>(length) != std::char_traits<char>::length(name)) {
        return nullptr; // a symbol name cannot hold a zero byte
    }
    return dlsym(Impl(bundle)->handle, name);
}

CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName)
{
    BundleImpl *impl = Impl(bundle);
    HLV_ASSERT(executableName != nullptr);
    try {
        CFIndex length = 0;
        const char *bytes = CFStringGetUTF8Bytes(executableName, &length);
        std::string name(bytes, static_cast<size_t>(length));
        // The two-character constructor puts both '/' and the zero byte into the search set; a
        // plain literal would stop at the zero.
        const bool oneComponent = name.find_first_of(std::string("/\0", 2)) == std::string::npos;
        if (name.empty() || name == "." || name == ".." || !oneComponent) {
            return nullptr;
        }
        // "<bundle>/<name>" is tried before "<bundle>/bin/<name>", and the first regular
        // executable found wins.
        for (const char *folder : {"/", "/bin/"}) {
            std::string candidate = impl->path + folder + name;
            if (IsRegularExecutable(candidate)) {
                return CFURLCreateFromFileSystemRepresentation(
                    kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(candidate.data()),
                    static_cast<CFIndex>(candidate.size()), false);
            }
        }
    } catch (const std::bad_alloc &) {
    }
    // Reached when neither candidate qualifies, or when building a string ran out of memory.
    return nullptr;
}
