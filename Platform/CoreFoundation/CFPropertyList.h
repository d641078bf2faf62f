// XML property lists: writing and reading the values of this layer.
//
// The reader takes hostile bytes: it refuses any DTD that declares entities, never loads
// an external entity or DTD, bounds nesting at kCFPropertyListMaxDepth containers and
// answers anything malformed with null.
#pragma once

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreFoundation/CFData.h"
#include "Platform/CoreFoundation/CFString.h"

enum CFPropertyListMutabilityOptions : CFOptionFlags {
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
};

constexpr int kCFPropertyListMaxDepth = 256;

// Dictionary keys are written sorted, so the same value always gives the same bytes.
// Null when a value cannot be written (not a property-list kind, a non-string key,
// nesting deeper than kCFPropertyListMaxDepth) or memory runs out.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef alloc, CFPropertyListRef propertyList);

// errorString, when given, receives null or a new string describing the failure.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef alloc, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef *errorString);
Boolean CFPropertyListIsValid(CFPropertyListRef plist);
