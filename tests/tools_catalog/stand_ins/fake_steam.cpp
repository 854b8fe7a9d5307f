// A Steam client for the launcher's tests, installed as /usr/bin/steam (a
// compiled program, so that its executable and first argument name "steam"
// as the real client's do). Every run appends its arguments to
// /run/quillmere-test/records/steam.log. With "-silent" it behaves as a
// starting client: writes ~/.steam/steam.pid, and after the delay in
// /run/quillmere-test/behaviour/steam.delay_ms (1200 ms without one) takes
// the name Steam registers when it accepts commands, then stays until it
// is ended. Any other run (a Big Picture URL) ends at once.
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char **argv) {
  {
    std::ofstream log {"/run/quillmere-test/records/steam.log", std::ios::app};
    log << "argv:";
    for (int i = 0; i < argc; ++i) {
      log << " " << argv[i];
    }
    log << "\n";
  }
  if (argc < 2 || std::string {argv[1]} != "-silent") {
    return 0;
  }
  const char *home = std::getenv("HOME");
  if (!home) {
    return 1;
  }
  {
    std::ofstream pid {std::string {home} + "/.steam/steam.pid", std::ios::trunc};
    pid << ::getpid() << "\n";
  }
  long delay_ms = 1200;
  std::ifstream delay {"/run/quillmere-test/behaviour/steam.delay_ms"};
  delay >> delay_ms;
  std::this_thread::sleep_for(std::chrono::milliseconds {delay_ms});
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    return 1;
  }
  GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "com.steampowered.PressureVessel.LaunchAlongsideSteam", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    return 1;
  }
  g_variant_unref(reply);
  while (true) {
    ::pause();
  }
}
