#include "Platform/Authorization/SystemdBus.h"

#include <dlfcn.h>

namespace {

template <typename Function> bool Resolve(void *library, const char *name, Function &function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

const SystemdBus *Load() noexcept {
    // By soname, so the dynamic loader searches only its cache and the system's own folders:
    // in a set-user-ID process glibc's secure mode ignores LD_LIBRARY_PATH and friends, and the
    // tool has emptied its environment anyway. The library stays loaded for the process.
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    static SystemdBus bus;
    if (!Resolve(library, "sd_bus_open_system", bus.open_system) ||
        !Resolve(library, "sd_bus_flush_close_unref", bus.flush_close_unref) ||
        !Resolve(library, "sd_bus_message_new_method_call", bus.message_new_method_call) ||
        !Resolve(library, "sd_bus_message_append", bus.message_append) ||
        !Resolve(library, "sd_bus_call", bus.call) ||
        !Resolve(library, "sd_bus_error_free", bus.error_free) ||
        !Resolve(library, "sd_bus_message_unref", bus.message_unref) ||
        !Resolve(library, "sd_bus_message_enter_container", bus.message_enter_container) ||
        !Resolve(library, "sd_bus_message_read", bus.message_read)) {
        return nullptr;
    }
    return &bus;
}

}  // namespace

const SystemdBus *LoadSystemdBus() noexcept {
    static const SystemdBus *const bus = Load();
    return bus;
}
