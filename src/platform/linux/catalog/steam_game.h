// The record of one Steam application, as every part of the host sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platf::steam {

  struct game_t {
    std::uint32_t app_id = 0;
    std::string artwork_revision;  // from the provider catalog only
    std::string stable_id;  // "steam:<id>"
    std::string name;
    std::filesystem::path install_dir;  // <steamapps>/common/<installdir>
    std::filesystem::path library_path;  // parent of the steamapps folder
    std::filesystem::path icon_path;
    std::filesystem::path header_path;
    std::filesystem::path portrait_path;
    std::filesystem::path boxart_path;
    std::filesystem::path artwork_path;  // portrait, else header, else icon
    std::filesystem::path artwork_client_path;  // set by the cover cache
    std::string artwork_format;  // "jpg", "png", "webp" or empty
    std::string app_type;
    std::filesystem::path launch_executable;
    std::filesystem::path launch_working_dir;
    std::filesystem::path compat_tool_dir;
    std::filesystem::path compat_runtime_dir;
    std::filesystem::path steam_client_dir;
    std::filesystem::path compat_data_dir;
    std::string launch_arguments;
    std::string launch_options;  // the user's LaunchOptions, shell text
    std::string launch_oslist;  // "linux", "windows" or empty
    bool installed = false;
    std::uint64_t last_played = 0;
    std::uint64_t playtime_minutes = 0;
    std::uint32_t state_flags = 0;
    std::uint64_t last_updated = 0;
  };

}  // namespace platf::steam
