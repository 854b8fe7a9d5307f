// Private configuration folders for tests that start the host.
#include "support/host_config.h"

#include <filesystem>
#include <fstream>

#include "support/ports.h"
#include "support/process.h"

namespace test_support {

  namespace {
    namespace fs = std::filesystem;
  }  // namespace

  std::string default_apps_json_path() {
    return std::string {QUILLMERE_TEST_SOURCE_DIR} + "/../assets/apps.json";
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
    // The outside addresses are kept on loopback by quillmere_argv.
    out << "port = " << port << "\n" << text;
  }

}  // namespace test_support
