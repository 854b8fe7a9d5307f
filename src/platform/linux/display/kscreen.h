// KScreen access: kscreen-doctor is the only way the desktop's outputs are
// read and changed. Its JSON comes from outside (in machine-host mode from the
// user's session), so every member is read through the checked readers below:
// a member of the wrong kind or with an impossible value reads as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platf::linux_private_display {

  struct kscreen_result_t {
    bool ok = false;  // ran and exited with status 0
    std::string stdout_text;
    std::string stderr_text;  // followed by a failure description when running failed
  };

  // Full path of kscreen-doctor in the host's search path.
  std::optional<std::string> find_kscreen_doctor();

  // Runs kscreen-doctor (in machine-host mode through the session helper).
  // A guarded run starts nothing once shutdown has begun and reports success.
  // Every run is bounded: one that outlives the limit is killed and fails.
  kscreen_result_t run_kscreen(const std::vector<std::string> &args, bool guarded);

  // The configuration ("-j"), or nothing (with one warning) when it cannot
  // be read or has no "outputs" array of objects.
  std::optional<nlohmann::json> query_kscreen();

  // Runs the settings (guarded); false, with one error line naming `label`
  // and both output texts, when KScreen refused them. Empty lists run nothing.
  bool apply_kscreen(const std::vector<std::string> &args, const std::string &label);

  // The output of `document` whose "name" is `name`, or null. "outputs" may
  // be an array or an object of outputs; anything else finds nothing.
  const nlohmann::json *find_kscreen_output(const nlohmann::json &document, const std::string &name);

  // Checked readers of KScreen JSON members.
  namespace kjson {
    // The member, or null when `object` is not an object or lacks it.
    const nlohmann::json &member(const nlohmann::json &object, const char *key);
    bool has(const nlohmann::json &object, const char *key);
    // A bool member; `fallback` when absent or not a bool.
    bool flag(const nlohmann::json &object, const char *key, bool fallback = false);
    std::string text(const nlohmann::json &object, const char *key);
    // A finite number; `fallback` when absent, not a number or not finite.
    double number(const nlohmann::json &object, const char *key, double fallback);
    // An integral number within 32 bits; `fallback` otherwise.
    std::int64_t integer(const nlohmann::json &object, const char *key, std::int64_t fallback);
    // "scale": positive and finite, else `fallback`.
    double scale(const nlohmann::json &object, double fallback);
    // The object elements of an array, or the object values of an object (in
    // key order); other elements and kinds are skipped.
    std::vector<const nlohmann::json *> elements(const nlohmann::json &container);
    // "width" and "height" of the object member `key` (0 when absent).
    std::pair<std::int64_t, std::int64_t> size(const nlohmann::json &object, const char *key);
    // The output has an "hdr" member: without one KScreen cannot switch HDR
    // on it, whatever the connector's EDID says.
    bool exposes_hdr(const nlohmann::json &output);
  }  // namespace kjson

  namespace detail {
    // How long one kscreen-doctor run may take before it is killed.
    void set_kscreen_time_limit(std::chrono::milliseconds limit);
    // The session helper that runs desktop commands in machine-host mode.
    std::string session_exec_path();
    void set_session_exec_path(std::string path);
  }  // namespace detail

}  // namespace platf::linux_private_display
