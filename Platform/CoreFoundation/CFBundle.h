// Bundles: a bundle is a folder. Its executable code is a shared library inside it,
// named after the folder without its extension: "Name.framework/Name", "Tool.bundle/Tool".
// Loading opens that library with RTLD_NOW | RTLD_LOCAL; it is closed when the bundle goes.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreFoundation/CFString.h"
#include "Platform/CoreFoundation/CFURL.h"

struct CFBundleObject : CFObject {};
typedef CFBundleObject *CFBundleRef;

CFTypeID CFBundleGetTypeID();

// Null when the URL does not name an existing folder (symbolic links are followed).
CFBundleRef CFBundleCreate(CFAllocatorRef alloc, CFURLRef bundleURL);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

// True once the executable is loaded; false when it is missing or does not load.
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
// Loads the executable first if needed; null when the symbol is not there.
void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

// An auxiliary executable is looked for as "<bundle>/<name>", then "<bundle>/bin/<name>";
// it must be a regular file with an execute bit set. The name must be one path component.
// Null when neither place holds one.
CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName);
