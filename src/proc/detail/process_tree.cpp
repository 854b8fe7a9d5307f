// Reading the process table from /proc for the application's processes.
#include "proc/detail/process_tree.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace proc::detail {

  namespace {

    template<class T>
    bool to_number(std::string_view text, T &out) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc {} && end == text.data() + text.size();
    }

    bool read_entry(pid_t pid, process_entry_t &entry) {
      std::ifstream in {"/proc/" + std::to_string(pid) + "/stat"};
      std::string line;
      return std::getline(in, line) && parse_stat_line(line, entry);
    }

  }  // namespace

  bool parse_stat_line(const std::string &line, process_entry_t &entry) {
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ..."; the name may hold blanks and parentheses,
    // so it ends at the last ')'.
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      return false;
    }
    process_entry_t parsed;
    if (!to_number(std::string_view {line}.substr(0, open), parsed.pid)) {
      return false;
    }
    parsed.name = line.substr(open + 2, close - open - 2);
    std::istringstream rest {line.substr(close + 1)};
    std::vector<std::string> fields;
    for (std::string field; fields.size() < 20 && rest >> field;) {
      fields.push_back(std::move(field));
    }
    // fields[0] is the state; ppid, pgrp follow; starttime is the 20th.
    if (fields.size() < 20 || fields[0].size() != 1 || !to_number(fields[1], parsed.parent) || !to_number(fields[2], parsed.group) ||
        !to_number(fields[19], parsed.start_ticks)) {
      return false;
    }
    parsed.state = fields[0][0];
    entry = std::move(parsed);
    return true;
  }

  std::vector<process_entry_t> list_processes() {
    std::vector<process_entry_t> all;
    std::error_code ec;
    for (std::filesystem::directory_iterator it {"/proc", ec}, end; !ec && it != end; it.increment(ec)) {
      pid_t pid = 0;
      if (!to_number(it->path().filename().native(), pid) || pid <= 0) {
        continue;
      }
      process_entry_t entry;
      if (read_entry(pid, entry)) {
        all.push_back(std::move(entry));
      }
    }
    return all;
  }

  bool group_has_live_members(pid_t group) {
    for (const auto &entry : list_processes()) {
      if (entry.group == group && entry.state != 'Z' && entry.state != 'X') {
        return true;
      }
    }
    return false;
  }

}  // namespace proc::detail
