// Writes Steam's binary application cache (appinfo.vdf) for tests, fuzz
// seeds and benchmarks: entries of binary KeyValues objects and the key
// table at the end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace catalog_test {

  inline void put_u32(std::string &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }

  inline void put_u64(std::string &out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value));
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
  }

  class appinfo_writer_t {
  public:
    std::uint32_t key(std::string_view name) {
      const auto [at, added] = indexes_.try_emplace(std::string {name}, static_cast<std::uint32_t>(names_.size()));
      if (added) {
        names_.emplace_back(name);
      }
      return at->second;
    }

    // Members of one binary object; end() closes it.
    class object_t {
    public:
      explicit object_t(appinfo_writer_t &writer): writer_ {&writer} {}
      object_t &str(std::string_view name, std::string_view value) {
        member(1, name);
        bytes_ += value;
        bytes_.push_back('\0');
        return *this;
      }
      object_t &u32(std::string_view name, std::uint32_t value, char type = 2) {
        member(type, name);
        put_u32(bytes_, value);
        return *this;
      }
      object_t &u64(std::string_view name, std::uint64_t value) {
        member(7, name);
        put_u64(bytes_, value);
        return *this;
      }
      // UTF-16LE units, terminated.
      object_t &wide(std::string_view name, const std::vector<std::uint16_t> &units) {
        member(5, name);
        for (const auto unit : units) {
          bytes_.push_back(static_cast<char>(unit & 0xFF));
          bytes_.push_back(static_cast<char>(unit >> 8));
        }
        bytes_.append(2, '\0');
        return *this;
      }
      object_t &obj(std::string_view name, const object_t &inner) {
        member(0, name);
        bytes_ += inner.end();
        return *this;
      }
      object_t &raw(char type, std::string_view name, std::string_view value) {
        member(type, name);
        bytes_ += value;
        return *this;
      }
      std::string end() const {
        return bytes_ + '\x08';
      }

    private:
      void member(char type, std::string_view name) {
        bytes_.push_back(type);
        put_u32(bytes_, writer_->key(name));
      }
      appinfo_writer_t *writer_;
      std::string bytes_;
    };

    object_t object() {
      return object_t {*this};
    }

    // One entry: id, size, 60 bytes not read, the data.
    void entry(std::uint32_t app_id, const std::string &data) {
      put_u32(entries_, app_id);
      put_u32(entries_, static_cast<std::uint32_t>(60 + data.size()));
      entries_.append(60, '\0');
      entries_ += data;
    }

    // Raw bytes among the entries (for broken headers).
    void raw_entries(std::string_view bytes) {
      entries_ += bytes;
    }

    std::string file(bool terminate = true) const {
      std::string out;
      put_u32(out, 0x07564429);
      put_u32(out, 1);
      std::string body = entries_;
      if (terminate) {
        put_u32(body, 0);
      }
      put_u64(out, 16 + body.size());
      out += body;
      put_u32(out, static_cast<std::uint32_t>(names_.size()));
      for (const auto &name : names_) {
        out += name;
        out.push_back('\0');
      }
      return out;
    }

    // A game's usual data: common/name and type, config/launch entries.
    struct launch_t {
      std::string key;
      std::string executable;
      std::string oslist;  // none when empty
      std::string type;
      std::string arguments;
      std::string workingdir;
    };
    std::string game(std::string_view name, std::string_view type, const std::vector<launch_t> &launches) {
      auto launch = object();
      for (const auto &l : launches) {
        auto entry = object();
        entry.str("executable", l.executable);
        if (!l.type.empty()) {
          entry.str("type", l.type);
        }
        if (!l.arguments.empty()) {
          entry.str("arguments", l.arguments);
        }
        if (!l.workingdir.empty()) {
          entry.str("workingdir", l.workingdir);
        }
        if (!l.oslist.empty()) {
          entry.obj("config", object().str("oslist", l.oslist));
        }
        launch.obj(l.key, entry);
      }
      auto common = object();
      common.str("name", name).str("type", type);
      auto info = object();
      info.obj("common", common).obj("config", object().obj("launch", launch));
      return object().u32("appid", 0).obj("appinfo", info).end();
    }

  private:
    std::map<std::string, std::uint32_t> indexes_;
    std::vector<std::string> names_;
    std::string entries_;
  };

}  // namespace catalog_test
