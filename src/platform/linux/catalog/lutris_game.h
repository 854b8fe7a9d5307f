// The record of one Lutris game, from Lutris's database or the provider
// catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platf::lutris {

  struct game_t {
    std::int64_t id = 0;
    std::string artwork_revision;  // from the provider catalog only
    std::string stable_id;  // "steam:<service_id>" when Steam-backed, else "lutris:<id>"
    std::string name;
    std::string slug;
    std::string runner;
    std::string platform;
    std::filesystem::path directory;
    std::string config_path;
    std::string service;
    std::string service_id;
    std::filesystem::path artwork_path;
    std::filesystem::path icon_path;
    std::filesystem::path image_path;  // the prepared cover, once there is one
    std::int64_t last_played = 0;
    double playtime_seconds = 0;
  };

}  // namespace platf::lutris
