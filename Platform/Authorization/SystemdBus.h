// The sd-bus functions the rights query calls, found in libsystemd when the query first needs
// them. Most runs of the set-user-ID tool never ask polkit anything, and linking libsystemd
// would make every one of them load it and six more libraries. Private to this layer.
#pragma once

#include <systemd/sd-bus.h>

struct SystemdBus {
    decltype(&sd_bus_open_system) open_system;
    decltype(&sd_bus_flush_close_unref) flush_close_unref;
    decltype(&sd_bus_message_new_method_call) message_new_method_call;
    decltype(&sd_bus_message_append) message_append;
    decltype(&sd_bus_call) call;
    decltype(&sd_bus_error_free) error_free;
    decltype(&sd_bus_message_unref) message_unref;
    decltype(&sd_bus_message_enter_container) message_enter_container;
    decltype(&sd_bus_message_read) message_read;
};

// The table, loaded once per process; null when libsystemd or one of its functions is missing.
const SystemdBus *LoadSystemdBus() noexcept;
