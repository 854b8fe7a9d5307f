// A private configuration folder for a test that starts the host: the
// CONFIGURATION_DIRECTORY to give it, its configuration folder with a small
// application list (the host copies a packaged one only when it exists) and
// a free base port, so that no test touches the home folder or fixed ports.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace test_support {

  // Path of the repository's default application list.
  std::string default_apps_json_path();

  class host_config_dir_t {
  public:
    // Creates <tmp>/quillmere-<tag>-XXXXXX/quillmere with apps.json and a
    // quillmere.conf that holds `port` set to a free base port.
    explicit host_config_dir_t(const std::string &tag);
    ~host_config_dir_t();  // removes everything
    host_config_dir_t(const host_config_dir_t &) = delete;
    host_config_dir_t &operator=(const host_config_dir_t &) = delete;

    const std::string base;  // the value of CONFIGURATION_DIRECTORY (and HOME)
    const std::string config;  // base + "/quillmere", the host's configuration folder
    const std::uint16_t port;

    // CONFIGURATION_DIRECTORY and HOME for the host's environment.
    std::map<std::string, std::string> env() const;

    // Replaces quillmere.conf with `text` plus the port line.
    void write_config(const std::string &text) const;

    // Path of a file in the configuration folder.
    std::string path(const std::string &name) const { return config + "/" + name; }
  };

}  // namespace test_support
