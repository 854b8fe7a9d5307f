// Fuzzes what the application list does with text it did not write: the
// version 1 migration and the entry upsert of a posted document, the
// $(VAR) expansion, command-line splitting and the session command check.
// Bad documents may only end in the JSON library's or the integer
// conversion's exceptions.
#include "platform/linux/catalog/steam_commands.h"
#include "proc/app_list.h"
#include "proc/spawn.h"

#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const std::string line {text};

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    try {
      auto copy = doc;
      proc::migrate_apps_v1_to_v2(copy);
      fuzz::check(copy["version"] == 2 || (doc.is_object() && doc.contains("version")), "migration left no version");
    } catch (const nlohmann::json::exception &) {
    } catch (const std::invalid_argument &) {
    } catch (const std::out_of_range &) {
    }
    try {
      auto copy = doc;
      nlohmann::json entry {{"name", "fuzz"}};
      proc::upsert_app_entry(copy, &entry);
      fuzz::check(copy["apps"].is_array() && !copy["apps"].empty(), "upsert lost the posted entry");
    } catch (const nlohmann::json::exception &) {
    }
  }

  try {
    proc::environment_t env {{"HOME", "/home/fuzz"}};
    proc::expand_env(line, env);
  } catch (const std::out_of_range &) {
  }
  if (auto words = proc::split_command_line(line)) {
    for (const auto &word : *words) {
      fuzz::check(!word.empty(), "empty word");
    }
  }
  if (auto words = platf::steam::normalize_session_command(line)) {
    fuzz::check(words->size() == 2 || words->size() == 13, "session command word count");
  }
  return 0;
}
