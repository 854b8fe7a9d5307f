// Checks of the options that name the host's own files.
#include "config/path_options.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "foundation/file_handler.h"

namespace config {

  namespace {

    namespace fs = std::filesystem;

    enum class kind_e {
      certificate,
      private_key,
      json_text,
      log,
    };

    struct checked_option_t {
      std::string_view name;
      kind_e kind;
      bool host_writes;
    };

    constexpr std::array<checked_option_t, 7> checked_options {{
      {"cert", kind_e::certificate, false},
      {"pkey", kind_e::private_key, false},
      {"file_apps", kind_e::json_text, true},
      {"file_state", kind_e::json_text, true},
      {"kestrabel_file_state", kind_e::json_text, true},
      {"credentials_file", kind_e::json_text, true},
      {"log_path", kind_e::log, true},
    }};

    // Far above any file of these kinds the host writes.
    constexpr std::size_t max_checked_bytes = 32u << 20;

    const checked_option_t *find_option(std::string_view name) {
      for (const auto &option : checked_options) {
        if (option.name == name) {
          return &option;
        }
      }
      return nullptr;
    }

    // A PEM block of the wanted label among the first bytes.
    bool holds_pem(std::string_view text, kind_e kind) {
      if (kind == kind_e::certificate) {
        return text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
      }
      const auto begin = text.find("-----BEGIN ");
      return begin != std::string_view::npos && text.find("PRIVATE KEY-----", begin) != std::string_view::npos;
    }

    std::string describe(kind_e kind) {
      switch (kind) {
        case kind_e::certificate:
          return "a PEM certificate file";
        case kind_e::private_key:
          return "a PEM private key file";
        case kind_e::json_text:
          return "a JSON file";
        case kind_e::log:
          return "a log file";
      }
      return "a file";
    }

    // Nothing at the path yet: the nearest folder above that exists must be
    // one the host may write.
    std::string creatable_problem(const fs::path &path) {
      auto folder = path.parent_path();
      std::error_code ec;
      while (!folder.empty() && !fs::exists(fs::symlink_status(folder, ec))) {
        const auto parent = folder.parent_path();
        if (parent == folder) {
          break;
        }
        folder = parent;
      }
      if (folder.empty()) {
        folder = ".";
      }
      if (!fs::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "cannot be created: " + folder.string() + " is no folder the host may write";
      }
      return {};
    }

    bool within(const fs::path &path, const fs::path &folder) {
      std::error_code ec;
      const auto canonical_folder = fs::weakly_canonical(folder, ec);
      if (ec || canonical_folder.empty()) {
        return false;
      }
      const auto relative = path.lexically_relative(canonical_folder);
      return !relative.empty() && *relative.begin() != "..";
    }

    // The log is renamed to ".backup" at every start and its folder gets the
    // runs' logs: only a file named as a log, in a folder the host keeps its
    // logs in, is one of its own.
    std::string log_place_problem(const fs::path &path) {
      if (path.extension() != ".log" || path.stem().empty()) {
        return "must name a log file of its own, with a name ending in .log";
      }
      std::error_code ec;
      const auto canonical = fs::weakly_canonical(path, ec);
      const auto config_folder = platf::application_data_dir();
      if (ec || (!within(canonical, config_folder) && !within(canonical, "/var/log"))) {
        return "must be in the configuration folder " + config_folder.string() + " or under /var/log";
      }
      return {};
    }

  }  // namespace

  bool is_checked_path_option(std::string_view name) {
    return find_option(name) != nullptr;
  }

  std::string path_option_problem(std::string_view name, const std::string &path, path_check_e depth) {
    const auto *option = find_option(name);
    if (!option) {
      return {};
    }
    if (path.empty()) {
      return "is empty";
    }
    if (option->kind == kind_e::log) {
      if (auto problem = log_place_problem(path); !problem.empty()) {
        return problem;
      }
    }
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) {
      // A dangling link is something there, not a file the host may create.
      if (fs::is_symlink(fs::symlink_status(path, ec))) {
        return "names a link to nothing";
      }
      return creatable_problem(path);
    }
    const std::string wanted = "must name " + describe(option->kind);
    if (!fs::is_regular_file(status)) {
      return wanted + ", not " + (fs::is_directory(status) ? "a folder" : "a special file");
    }
    if (::access(path.c_str(), R_OK) != 0 || (option->host_writes && ::access(path.c_str(), W_OK) != 0)) {
      return wanted + (option->host_writes ? " the host may read and write" : " the host may read");
    }
    const bool look_inside = option->kind == kind_e::certificate || option->kind == kind_e::private_key ||
                             (depth == path_check_e::content && option->kind == kind_e::json_text);
    if (!look_inside) {
      return {};
    }
    const auto text = file_handler::read_regular_file(path, max_checked_bytes);
    if (!text) {
      return wanted;
    }
    if (option->kind == kind_e::json_text) {
      // An empty file is what a new list or state starts from.
      if (!text->empty() && nlohmann::json::parse(*text, nullptr, false).is_discarded()) {
        return wanted;
      }
      return {};
    }
    return holds_pem(*text, option->kind) ? std::string {} : wanted;
  }

}  // namespace config
