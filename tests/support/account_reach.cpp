// Staging programs where another account can reach them.
#include "support/account_reach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace test_support {

  namespace {
    namespace fs = std::filesystem;

    // The permission bits that apply to the account: owner, group or others.
    mode_t bits_for(const struct stat &st, uid_t uid, gid_t gid) {
      if (uid == 0) {
        return 07;  // root passes every check but execute, which needs any x bit
      }
      if (st.st_uid == uid) {
        return (st.st_mode >> 6) & 07;
      }
      if (st.st_gid == gid) {
        return (st.st_mode >> 3) & 07;
      }
      return st.st_mode & 07;
    }

    std::string mode_text(mode_t mode) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
      return text;
    }

    // The run's folder of copies, removed when the program that made it
    // ends (not by a forked child that exits).
    struct staging_t {
      std::mutex mutex;
      std::string folder;  // guarded by mutex
      std::map<std::string, std::string> copies;  // guarded by mutex
      pid_t owner = 0;

      ~staging_t() {
        if (!folder.empty() && owner == ::getpid()) {
          std::error_code ec;
          fs::remove_all(folder, ec);
        }
      }
    };

    staging_t &staging() {
      static staging_t instance;
      return instance;
    }
  }  // namespace

  std::string unreachable_by(uid_t uid, gid_t gid, const std::string &path, bool execute) {
    std::error_code ec;
    const auto absolute = fs::absolute(path, ec);
    if (ec) {
      return "uid " + std::to_string(uid) + " cannot reach " + path + ": " + ec.message();
    }
    // Every folder from the root down needs search permission.
    fs::path folder;
    for (auto part = absolute.begin(); part != absolute.end(); ++part) {
      if (std::next(part) == absolute.end()) {
        break;
      }
      folder /= *part;
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) {
        return "uid " + std::to_string(uid) + " cannot reach " + path + ": " + folder.string() + " is missing";
      }
      if ((bits_for(st, uid, gid) & 01) == 0) {
        return "uid " + std::to_string(uid) + " cannot reach " + path + ": the folder " + folder.string() + " is mode " + mode_text(st.st_mode) +
               ", owner " + std::to_string(st.st_uid);
      }
    }
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) {
      return "uid " + std::to_string(uid) + " cannot reach " + path + ": it is missing";
    }
    const mode_t bits = bits_for(st, uid, gid);
    const bool runs = uid == 0 ? (st.st_mode & 0111) != 0 : (bits & 01) != 0;
    if ((bits & 04) == 0 || (execute && !runs)) {
      return "uid " + std::to_string(uid) + " cannot " + (execute ? "run " : "read ") + path + ": it is mode " + mode_text(st.st_mode) +
             ", owner " + std::to_string(st.st_uid);
    }
    return {};
  }

  std::string reachable_copy(uid_t uid, gid_t gid, const std::string &path, std::string *why) {
    const auto reason = unreachable_by(uid, gid, path);
    if (reason.empty()) {
      return path;
    }
    auto &s = staging();
    std::lock_guard lock {s.mutex};
    // A copy made in a mount namespace since left is gone: made again.
    if (const auto found = s.copies.find(path); found != s.copies.end() && ::access(found->second.c_str(), F_OK) == 0) {
      return found->second;
    }
    if (!s.folder.empty() && ::access(s.folder.c_str(), F_OK) != 0) {
      s.folder.clear();
      s.copies.clear();
    }
    const auto fail = [&](const std::string &text) {
      if (why) {
        *why = reason + "; no copy it can reach: " + text;
      }
      return std::string {};
    };
    if (s.folder.empty()) {
      std::string name = "/tmp/quillmere-staged." + std::to_string(::getpid()) + ".XXXXXX";
      if (::mkdtemp(name.data()) == nullptr || ::chmod(name.c_str(), 0755) != 0) {
        return fail("cannot make a folder under /tmp");
      }
      s.folder = name;
      s.owner = ::getpid();
    }
    const auto copy = fs::path {s.folder} / (std::to_string(s.copies.size()) + "-" + fs::path {path}.filename().string());
    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(copy.c_str(), 0755) != 0) {
      return fail("cannot copy it to " + copy.string() + (ec ? ": " + ec.message() : ""));
    }
    if (const auto still = unreachable_by(uid, gid, copy.string()); !still.empty()) {
      return fail(still);
    }
    s.copies[path] = copy.string();
    return copy.string();
  }

}  // namespace test_support
