// Private configuration folders and free ports for tests that start the host.
#include "support/host_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/process.h"

namespace test_support {

  namespace {
    namespace fs = std::filesystem;

    bool can_bind(int type, int port) {
      const int fd = ::socket(AF_INET, type, 0);
      if (fd < 0) {
        return false;
      }
      sockaddr_in addr {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      return ok;
    }
  }  // namespace

  std::string default_apps_json_path() {
    return std::string {QUILLMERE_TEST_SOURCE_DIR} + "/../assets/apps.json";
  }

  std::uint16_t free_base_port() {
    std::mt19937 rng {std::random_device {}()};
    // The whole span base-5 .. base+21 below the kernel's ephemeral range
    // (32768 up), whose ports any outgoing connection may take meanwhile.
    std::uniform_int_distribution<int> pick {20000, 32000};
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int base = pick(rng);
      bool free = true;
      for (int offset = -5; offset <= 21 && free; ++offset) {
        free = can_bind(SOCK_STREAM, base + offset) && can_bind(SOCK_DGRAM, base + offset);
      }
      if (free) {
        return static_cast<std::uint16_t>(base);
      }
    }
    throw std::runtime_error {"no free base port"};
  }

  host_config_dir_t::host_config_dir_t(const std::string &tag):
      base {make_temp_dir(tag)},
      config {base + "/quillmere"},
      port {free_base_port()} {
    fs::create_directories(config);
    fs::copy_file(default_apps_json_path(), path("apps.json"));
    write_config("");
  }

  host_config_dir_t::~host_config_dir_t() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  std::map<std::string, std::string> host_config_dir_t::env() const {
    return {{"CONFIGURATION_DIRECTORY", base}, {"HOME", base}};
  }

  void host_config_dir_t::write_config(const std::string &text) const {
    std::ofstream out {path("quillmere.conf"), std::ios::trunc};
    out << "port = " << port << "\n" << text;
  }

}  // namespace test_support
