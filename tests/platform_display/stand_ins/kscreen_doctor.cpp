// A kscreen-doctor stand-in for the display tests: keeps the outputs in a
// JSON state file ($KSCREEN_STAND_IN_DIR/state.json), prints them for "-j",
// applies "output.NAME.SETTING" arguments to them and records every argv in
// argv.log. The state's "stand_in" member steers what KWin cannot show on
// demand: a failure text with exit 0, a hang, late settling, HDR refusal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {
  using json = nlohmann::json;

  std::string dir() {
    const char *d = std::getenv("KSCREEN_STAND_IN_DIR");
    return d ? d : ".";
  }

  json load() {
    std::ifstream in {dir() + "/state.json"};
    return json::parse(in, nullptr, false);
  }

  void store(const json &state) {
    const auto tmp = dir() + "/state.json.tmp";
    std::ofstream {tmp} << state.dump(2);
    std::rename(tmp.c_str(), (dir() + "/state.json").c_str());
  }

  json *find_output(json &outputs, const std::string &name) {
    for (auto &o : outputs) {
      if (o.is_object() && o.value("name", "") == name) {
        return &o;
      }
    }
    return nullptr;
  }

  int rotation_code(const std::string &word) {
    const std::vector<std::string> words {"none", "left", "inverted", "right", "flipped", "flipped90", "flipped180", "flipped270"};
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        return 1 << i;
      }
    }
    return -1;
  }

  // Applies one setting; false with a message on refusal.
  bool apply(json &outputs, const std::string &arg, const json &control, std::string &message, int &code) {
    if (arg.rfind("output.", 0) != 0) {
      message = "Unable to parse arguments: " + arg;
      code = 2;
      return false;
    }
    const auto rest = arg.substr(7);
    const auto dot = rest.find('.');
    const auto name = rest.substr(0, dot);
    const auto setting = dot == std::string::npos ? std::string {} : rest.substr(dot + 1);
    json *o = find_output(outputs, name);
    if (o == nullptr) {
      message = "applying config failed!";
      code = 1;
      return false;
    }
    if (setting == "enable" || setting == "disable") {
      (*o)["enabled"] = setting == "enable";
    } else if (setting.rfind("mode.", 0) == 0) {
      const auto id = setting.substr(5);
      bool known = false;
      for (const auto &m : (*o)["modes"]) {
        if (m.value("id", "") == id) {
          known = true;
          (*o)["size"] = m["size"];
        }
      }
      if (!known) {
        message = "Could not find mode " + id;
        code = 9;
        return false;
      }
      (*o)["currentModeId"] = id;
    } else if (setting.rfind("scale.", 0) == 0) {
      (*o)["scale"] = std::stod(setting.substr(6));
    } else if (setting.rfind("position.", 0) == 0) {
      int x = 0;
      int y = 0;
      std::sscanf(setting.c_str() + 9, "%d,%d", &x, &y);
      (*o)["pos"] = {{"x", x}, {"y", y}};
    } else if (setting.rfind("priority.", 0) == 0) {
      (*o)["priority"] = std::stoi(setting.substr(9));
    } else if (setting == "hdr.enable" || setting == "hdr.disable") {
      if (!o->contains("hdr") || control.value("refuse_hdr", false)) {
        // Plasma 5.27 knows no HDR setting.
        message = "Unable to parse arguments: " + arg;
        code = 2;
        return false;
      }
      (*o)["hdr"] = setting == "hdr.enable";
    } else if (setting.rfind("rotation.", 0) == 0) {
      (*o)["rotation"] = rotation_code(setting.substr(9));
    } else if (setting == "vrrpolicy.always") {
    } else {
      message = "Unable to parse arguments: " + arg;
      code = 2;
      return false;
    }
    return true;
  }
}  // namespace

int main(int argc, char **argv) {
  {
    std::ofstream log {dir() + "/argv.log", std::ios::app};
    for (int i = 1; i < argc; ++i) {
      log << (i > 1 ? " " : "") << argv[i];
    }
    log << "\n";
  }
  auto state = load();
  if (state.is_discarded()) {
    std::cerr << "stand-in: unreadable state\n";
    return 3;
  }
  const json control = state.value("stand_in", json::object());
  if (control.value("hang", false)) {
    if (control.value("ignore_term", false)) {
      ::signal(SIGTERM, SIG_IGN);
    }
    if (control.value("descendant_holds_output", false) && ::fork() == 0) {
      // Keeps the pipes open past the kill of its parent, for a while.
      ::sleep(4);
      ::_exit(0);
    }
    // What a real run had printed by the time it got stuck.
    std::cout << control.value("hang_stdout", "") << std::flush;
    std::cerr << control.value("hang_stderr", "") << std::flush;
    ::pause();
  }
  if (argc == 2 && std::string {argv[1]} == "-j") {
    if (control.contains("query_text")) {
      std::cout << control["query_text"].get<std::string>();
      return 0;
    }
    // Late settling: the previous layout stays visible for some queries.
    if (state.contains("next")) {
      if (state.value("lag_left", 0) > 0) {
        state["lag_left"] = state.value("lag_left", 0) - 1;
      } else {
        state["outputs"] = state["next"];
        state.erase("next");
      }
      store(state);
    }
    json shown = state;
    shown.erase("stand_in");
    shown.erase("next");
    shown.erase("lag_left");
    std::cout << shown.dump(2) << "\n";
    return 0;
  }
  if (control.contains("apply_stdout") || control.contains("apply_exit")) {
    std::cout << control.value("apply_stdout", "");
    std::cerr << control.value("apply_stderr", "");
    return control.value("apply_exit", 0);
  }
  json outputs = state.contains("next") ? state["next"] : state["outputs"];
  for (int i = 1; i < argc; ++i) {
    std::string message;
    int code = 0;
    if (!apply(outputs, argv[i], control, message, code)) {
      std::cerr << message << "\n";
      return code;
    }
  }
  if (control.value("lag", 0) > 0) {
    state["next"] = outputs;
    state["lag_left"] = control.value("lag", 0);
  } else {
    state["outputs"] = outputs;
  }
  store(state);
  return 0;
}
