// Reader of the binary application cache.
#include "platform/linux/catalog/steam_appinfo.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/linux/catalog/detail/catalog_files.h"

namespace platf::steam {

  namespace {

    std::filesystem::path backslashes_to_slashes(std::string_view text) {
      std::string out {text};
      std::replace(out.begin(), out.end(), '\\', '/');
      return std::filesystem::path {out};
    }

    // The launch entry the host starts: Linux over Windows, entry "0" and
    // the default type preferred, the earlier entry on a tie.
    const vdf_node *choose_launch_entry(const vdf_node &launch) {
      const vdf_node *best = nullptr;
      int best_score = -1;
      for (const auto &[key, entry] : launch.children) {
        const auto executable = child_value(entry, "executable");
        if (!executable || executable->empty()) {
          continue;
        }
        const auto os = read_oslist(entry);
        if (os.empty()) {
          continue;
        }
        const bool linux = os == "linux";
        int score = key == "0" ? (linux ? 220 : 120) : (linux ? 200 : 100);
        if (const auto type = child_value(entry, "type"); type && (*type == "default" || *type == "none")) {
          score += 10;
        }
        if (score > best_score) {
          best_score = score;
          best = &entry;
        }
      }
      return best;
    }

    void apply_appinfo(const vdf_node &root, game_t &game) {
      const vdf_node *info = root.child("appinfo");
      if (!info) {
        info = &root;
      }
      if (const auto *common = info->child("common")) {
        if (const auto name = child_value(*common, "name"); name && !name->empty()) {
          game.name = std::string {*name};
        }
        if (const auto type = child_value(*common, "type"); type && !type->empty()) {
          game.app_type = std::string {*type};
        }
      }
      const auto *config = info->child("config");
      const auto *launch = config ? config->child("launch") : nullptr;
      if (!launch) {
        return;
      }
      const auto *entry = choose_launch_entry(*launch);
      if (!entry) {
        return;
      }
      game.launch_executable = game.install_dir / backslashes_to_slashes(*child_value(*entry, "executable"));
      game.launch_oslist = read_oslist(*entry);
      if (const auto arguments = child_value(*entry, "arguments")) {
        game.launch_arguments = std::string {*arguments};
      }
      if (const auto dir = child_value(*entry, "workingdir"); dir && !dir->empty()) {
        game.launch_working_dir = game.install_dir / backslashes_to_slashes(*dir);
      } else {
        game.launch_working_dir = game.launch_executable.parent_path();
      }
    }

  }  // namespace

  std::uint32_t appinfo_u32(std::string_view bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) {
      throw std::out_of_range {"Steam appinfo u32"};
    }
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
  }

  std::uint64_t appinfo_u64(std::string_view bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 8) {
      throw std::out_of_range {"Steam appinfo u64"};
    }
    return static_cast<std::uint64_t>(appinfo_u32(bytes, offset)) | static_cast<std::uint64_t>(appinfo_u32(bytes, offset + 4)) << 32;
  }

  std::string_view appinfo_string(std::string_view bytes, std::size_t &cursor, std::size_t limit) {
    limit = std::min(limit, bytes.size());
    if (cursor < limit) {
      const auto nul = bytes.substr(0, limit).find('\0', cursor);
      if (nul != std::string_view::npos) {
        const auto text = bytes.substr(cursor, nul - cursor);
        cursor = nul + 1;
        return text;
      }
    }
    throw std::out_of_range {"Steam appinfo string"};
  }

  vdf_node read_appinfo_value(std::string_view bytes, std::size_t &p, std::size_t end, const std::vector<std::string_view> &keys, int depth) {
    if (depth > appinfo_max_depth) {
      throw std::out_of_range {"Steam appinfo nesting"};
    }
    vdf_node object;
    while (true) {
      if (p >= end) {
        throw std::out_of_range {"Unterminated Steam appinfo object"};
      }
      const auto type = static_cast<unsigned char>(bytes[p++]);
      if (type == 8) {
        return object;
      }
      const auto index = appinfo_u32(bytes, p);
      p += 4;
      if (index >= keys.size()) {
        throw std::out_of_range {"Steam appinfo key"};
      }
      vdf_node value;
      switch (type) {
        case 0:
          value = read_appinfo_value(bytes, p, end, keys, depth + 1);
          break;
        case 1:
          value.value = std::string {appinfo_string(bytes, p, end)};
          break;
        case 2:
        case 3:
        case 4:
        case 6:
          value.value = std::to_string(appinfo_u32(bytes, p));
          p += 4;
          break;
        case 5:
          while (true) {
            if (p >= end || end - p < 2) {
              throw std::out_of_range {"Steam appinfo wide string"};
            }
            const auto low = static_cast<unsigned char>(bytes[p]);
            const auto high = static_cast<unsigned char>(bytes[p + 1]);
            p += 2;
            if (low == 0 && high == 0) {
              break;
            }
            value.value.push_back(high == 0 && low < 128 ? static_cast<char>(low) : '?');
          }
          break;
        case 7:
        case 10:
          value.value = std::to_string(appinfo_u64(bytes, p));
          p += 8;
          break;
        default:
          throw std::runtime_error {"Unsupported Steam appinfo value type"};
      }
      object.children.emplace_back(std::string {keys[index]}, std::move(value));
    }
  }

  std::string read_oslist(const vdf_node &entry) {
    const auto *config = entry.child("config");
    const auto oslist = config ? child_value(*config, "oslist") : std::nullopt;
    if (!oslist) {
      return "windows";
    }
    std::string lowered {*oslist};
    for (auto &c : lowered) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lowered.empty()) {
      return "windows";
    }
    if (lowered.find("linux") != std::string::npos) {
      return "linux";
    }
    if (lowered.find("windows") != std::string::npos) {
      return "windows";
    }
    return {};
  }

  void read_appinfo_bytes(std::string_view bytes, std::map<std::uint32_t, game_t> &games) {
    const std::size_t size = bytes.size();
    if (size < 20 || appinfo_u32(bytes, 0) != appinfo_magic) {
      return;
    }
    const std::uint64_t table = appinfo_u64(bytes, 8);
    if (table > size || size - table < 4) {
      return;
    }
    const std::size_t t = static_cast<std::size_t>(table);
    const std::uint32_t count = appinfo_u32(bytes, t);
    if (count > size - t - 4) {
      return;
    }
    std::vector<std::string_view> keys;
    std::size_t cursor = t + 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      keys.push_back(appinfo_string(bytes, cursor, size));
    }
    if (t < 20) {
      return;
    }
    std::size_t e = 16;
    while (true) {
      const std::uint32_t id = appinfo_u32(bytes, e);
      if (id == 0 || t < e + 68) {
        return;
      }
      const std::uint32_t entry_size = appinfo_u32(bytes, e + 4);
      if (entry_size > t - e - 8 || entry_size < 60) {
        return;
      }
      const std::size_t next = e + 8 + entry_size;
      if (const auto found = games.find(id); found != games.end()) {
        try {
          std::size_t p = e + 68;
          const auto root = read_appinfo_value(bytes, p, next, keys);
          apply_appinfo(root, found->second);
        } catch (const std::out_of_range &) {
          // A broken entry leaves its record as it was.
        } catch (const std::runtime_error &) {
        }
      }
      e = next;
      if (e + 4 > t) {
        return;
      }
    }
  }

  void read_appinfo(const std::filesystem::path &path, std::map<std::uint32_t, game_t> &games) {
    const auto bytes = detail::read_whole_file(path, detail::max_appinfo_bytes);
    if (bytes) {
      read_appinfo_bytes(*bytes, games);
    }
  }

}  // namespace platf::steam
