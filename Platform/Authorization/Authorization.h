// Authorization references, their 32-byte external form, rights and running a tool with
// privileges, made real with polkit (rights) and pkexec (privileged execution).
//
// What it promises:
// - A reference names one process: its pid, real uid and start time. It is rebuilt from
//   its external form only by a process of the same real uid while that process still lives.
// - A reference of uid 0 holds every right; any other asks polkitd over the system bus.
// - AuthorizationCopyPrivilegedReference gives a reference only to a process whose real
//   uid is 0, as one started by AuthorizationExecuteWithPrivileges is.
// - AuthorizationExecuteWithPrivileges returns 0 only once the tool runs as root and has
//   written its first byte; on failure no child is left.
// Every call returns an OSStatus; out-parameters must be empty on entry and are set only
// on success. No call starts a thread or leaves a descriptor open across exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Platform/Errors/ErrorNumbers.h"

typedef struct AuthorizationOpaqueRef *AuthorizationRef;

enum { kAuthorizationExternalFormLength = 32 };

typedef struct {
    char bytes[kAuthorizationExternalFormLength];
} AuthorizationExternalForm;

typedef uint32_t AuthorizationFlags;

enum : AuthorizationFlags {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1u << 0,
    kAuthorizationFlagExtendRights = 1u << 1,
    kAuthorizationFlagDestroyRights = 1u << 3,
    kAuthorizationFlagPreAuthorize = 1u << 4,
};

typedef struct {
    const char *name;
    size_t valueLength;
    void *value;
    uint32_t flags;
} AuthorizationItem;

typedef struct {
    uint32_t count;
    AuthorizationItem *items;
} AuthorizationRights;

typedef AuthorizationRights AuthorizationEnvironment;

// A reference for the calling process. Rights, if given with kAuthorizationFlagExtendRights,
// are checked as AuthorizationCopyRights would; the environment is not used.
OSStatus AuthorizationCreate(const AuthorizationRights *rights,
                             const AuthorizationEnvironment *environment,
                             AuthorizationFlags flags, AuthorizationRef *authorization);

// Flags are accepted and ignored: a reference holds no rights of its own to destroy.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Layout: "HLVA", pid, real uid, start time in clock ticks since boot (8 bytes),
// 12 random bytes; integers big-endian.
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm *externalForm);

// errAuthorizationInvalidRef for a wrong tag, a uid other than the caller's real uid, or a
// process that is gone or is no longer the one the form names.
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *externalForm,
                                             AuthorizationRef *authorization);

// Only a process whose real uid is 0 gets one; any other gets errAuthorizationInvalidRef.
OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                              AuthorizationFlags flags);

// 0 when every right is granted; errAuthorizationDenied, errAuthorizationCanceled (the user
// dismissed the dialog) or errAuthorizationInternal (polkitd or the bus failed) otherwise.
// The user is asked only with kAuthorizationFlagExtendRights and
// kAuthorizationFlagInteractionAllowed. Must be called with the effective uid equal to the
// real one: the bus knows the caller by its credentials. authorizedRights must be null;
// no item sets are handed back.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment *environment,
                                 AuthorizationFlags flags, AuthorizationRights **authorizedRights);

// Runs pathToTool as root through pkexec with the arguments (a null-terminated vector), its
// standard input and output joined to the returned stream: a UNIX-domain stream socket that
// carries descriptor messages. pkexec judges this process itself; the reference must only
// be valid. Returns once the tool has written its first byte, which stays unread.
// errAuthorizationCanceled when the user dismissed the dialog, errAuthorizationDenied when
// refused, errAuthorizationToolExecuteFailure for any other failure to start. On success the
// caller owns the stream and must reap the child, whose pid the tool reports itself.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool,
                                            AuthorizationFlags flags, char *const *arguments,
                                            FILE **communicationsPipe);
