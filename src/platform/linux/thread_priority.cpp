// Thread priorities: RealtimeKit on the system bus first, then setpriority,
// raising CAP_SYS_NICE for the call when the nice value goes down.
#include "platform/linux/services.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <gio/gio.h>
#include <sys/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/logging.h"
#include "foundation/utility.h"
#include "platform/linux/scoped_capability.h"

namespace platf {

  namespace {
    constexpr std::array<int, 4> nice_values {10, 0, -10, -15};

    void unref_object(GDBusConnection *connection) {
      g_object_unref(connection);
    }

    void free_error(GError *error) {
      g_error_free(error);
    }

    using connection_t = util::safe_ptr<GDBusConnection, unref_object>;
    using error_t = util::safe_ptr<GError, free_error>;

    // True when RealtimeKit set the priority; false to fall back.
    bool rtkit_set_priority(pid_t tid, int nice) {
      GError *raw_error = nullptr;
      connection_t bus {g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error)};
      error_t bus_error {raw_error};
      if (!bus) {
        return false;
      }

      raw_error = nullptr;
      GVariant *reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                    "org.freedesktop.RealtimeKit1", "MakeThreadHighPriority",
                                                    g_variant_new("(ti)", static_cast<guint64>(tid), static_cast<gint32>(nice)),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
      error_t call_error {raw_error};
      if (reply) {
        g_variant_unref(reply);
        QM_LOG(debug) << "RTKit: Successfully set priority to " << nice;
        return true;
      }
      QM_LOG(debug) << "RTKit: Could not set priority: " << (call_error ? call_error->message : "unknown error");
      return false;
    }

    void log_setpriority(int nice, int result, int error) {
      if (result != 0) {
        QM_LOG(warning) << "setpriority failed for nice " << nice << ": " << std::strerror(error);
      } else {
        QM_LOG(debug) << "setpriority success for nice " << nice;
      }
    }
  }  // namespace

  void set_thread_priority(unsigned level) {
    if (level >= nice_values.size()) {
      QM_LOG(warning) << "Unknown thread priority level " << level;
      return;
    }
    const int nice = nice_values[level];
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));

    if (rtkit_set_priority(tid, nice)) {
      return;
    }

    // PRIO_PROCESS with 0 acts on the calling thread on Linux.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    const bool read_failed = current == -1 && errno != 0;
    const bool raise_needed = read_failed ? nice < 0 : nice < current;

    if (!raise_needed) {
      const int result = setpriority(PRIO_PROCESS, 0, nice);
      log_setpriority(nice, result, errno);
      return;
    }

    int result;
    int error;
    {
      auto scope = scoped_capability_t::raise(CAP_SYS_NICE);
      if (scope.state != scoped_capability_t::raised) {
        QM_LOG(warning) << "Cannot raise thread priority to nice " << nice << " because CAP_SYS_NICE "
                        << (scope.state == scoped_capability_t::not_permitted ? "is not permitted" : "could not be raised safely");
        return;
      }
      result = setpriority(PRIO_PROCESS, 0, nice);
      error = errno;
    }
    log_setpriority(nice, result, error);
  }

}  // namespace platf
