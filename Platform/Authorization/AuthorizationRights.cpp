// Rights are polkit actions. A reference of uid 0 holds them all; any other reference's
// process is the subject polkitd is asked about, over a system-bus connection that lives
// only for the one call (sd-bus starts no threads and keeps no state between calls).
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Platform/Assert/Assert.h"
#include "Platform/Authorization/AuthorizationInternal.h"
#include "Platform/Authorization/SystemdBus.h"

namespace {

constexpr const char *kPolkitBusName = "org.freedesktop.PolicyKit1";
constexpr const char *kPolkitObjectPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kPolkitAllowUserInteraction = 1;
// A person may take a while over a password; without a dialog polkitd answers at once.
constexpr uint64_t kInteractiveTimeoutMicroseconds = 120ull * 1000 * 1000;
constexpr uint64_t kQuietTimeoutMicroseconds = 5ull * 1000 * 1000;

struct BusCloser {
    const SystemdBus *sd;
    void operator()(sd_bus *bus) const { sd->flush_close_unref(bus); }
};
struct MessageReleaser {
    const SystemdBus *sd;
    void operator()(sd_bus_message *message) const { sd->message_unref(message); }
};
using ScopedBus = std::unique_ptr<sd_bus, BusCloser>;
using ScopedMessage = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Reads CheckAuthorization's (bba{ss}): authorized, challenge, details.
OSStatus ReadCheckResult(const SystemdBus &sd, sd_bus_message *reply) {
    int authorized = 0;
    int challenge = 0;
    if (sd.message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}") <= 0 ||
        sd.message_read(reply, "bb", &authorized, &challenge) < 0) {
        return errAuthorizationInternal;
    }
    if (authorized) {
        return errAuthorizationSuccess;
    }
    bool dismissed = false;
    if (sd.message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{ss}") <= 0) {
        return errAuthorizationInternal;
    }
    for (;;) {
        const char *key = nullptr;
        const char *value = nullptr;
        int entered = sd.message_read(reply, "{ss}", &key, &value);
        if (entered < 0) {
            return errAuthorizationInternal;
        }
        if (entered == 0) {
            break;
        }
        if (strcmp(key, "polkit.dismissed") == 0 && strcmp(value, "true") == 0) {
            dismissed = true;
        }
    }
    return dismissed ? errAuthorizationCanceled : errAuthorizationDenied;
}

OSStatus CheckWithPolkit(const SystemdBus &sd, sd_bus *bus, const AuthorizationOpaqueRef &reference,
                         const char *actionId, bool interactive) {
    sd_bus_message *rawCall = nullptr;
    if (sd.message_new_method_call(bus, &rawCall, kPolkitBusName, kPolkitObjectPath,
                                   kPolkitInterface, "CheckAuthorization") < 0) {
        return errAuthorizationInternal;
    }
    ScopedMessage call(rawCall, MessageReleaser{&sd});
    // Subject ("unix-process", {pid, start-time, uid}): polkitd refuses the subject if the
    // process there is not the one with this start time.
    if (sd.message_append(call.get(), "(sa{sv})", "unix-process", 3,
                          "pid", "u", static_cast<uint32_t>(reference.pid),
                          "start-time", "t", reference.startTime,
                          "uid", "i", static_cast<int32_t>(reference.uid)) < 0 ||
        sd.message_append(call.get(), "sa{ss}us", actionId, 0,
                          interactive ? kPolkitAllowUserInteraction : 0u, "") < 0) {
        return errAuthorizationInternal;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *rawReply = nullptr;
    int called = sd.call(bus, call.get(),
                         interactive ? kInteractiveTimeoutMicroseconds : kQuietTimeoutMicroseconds,
                         &error, &rawReply);
    sd.error_free(&error);
    if (called < 0) {
        return errAuthorizationInternal;
    }
    ScopedMessage reply(rawReply, MessageReleaser{&sd});
    return ReadCheckResult(sd, reply.get());
}

}  // namespace

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment * /*environment*/,
                                 AuthorizationFlags flags, AuthorizationRights **authorizedRights) {
    HLV_ASSERT(authorizedRights == nullptr);
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    if (rights == nullptr || (rights->count != 0 && rights->items == nullptr)) {
        return errAuthorizationInvalidSet;
    }
    for (uint32_t index = 0; index < rights->count; index++) {
        if (rights->items[index].name == nullptr) {
            return errAuthorizationInvalidSet;
        }
    }
    if (authorization->uid == 0 || rights->count == 0) {
        return errAuthorizationSuccess;
    }

    // The bus daemon knows us by the credentials of the connect() call; raised privileges
    // there would make polkitd treat us as root.
    HLV_ASSERT(geteuid() == getuid());
    const SystemdBus *sd = LoadSystemdBus();
    if (sd == nullptr) {
        return errAuthorizationInternal;  // no way to reach polkit, as with no bus
    }
    sd_bus *rawBus = nullptr;
    // With no DBUS_SYSTEM_BUS_ADDRESS (the tool empties its environment) sd-bus uses the
    // standard socket, /run/dbus/system_bus_socket.
    if (sd->open_system(&rawBus) < 0) {
        return errAuthorizationInternal;
    }
    ScopedBus bus(rawBus, BusCloser{sd});
    bool interactive = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    for (uint32_t index = 0; index < rights->count; index++) {
        OSStatus status = CheckWithPolkit(*sd, bus.get(), *authorization,
                                          rights->items[index].name, interactive);
        if (status != errAuthorizationSuccess) {
            return status;
        }
    }
    return errAuthorizationSuccess;
}
