// The session-helper audio control (machine-host mode): every operation is
// one run of the session-exec client with an audio subcommand; capture reads
// the raw samples of a long-running "audio-capture" child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio {

  // The outcome of one helper run.
  struct session_exec_result_t {
    bool ok = false;  // exited normally with status 0
    std::string out;  // standard output
    std::string err;  // standard error, or why the run failed
  };

  // Runs `program` with `arguments` and collects both outputs to the end.
  session_exec_result_t run_session_exec(const std::string &program, const std::vector<std::string> &arguments);

}  // namespace audio

namespace platf {

  // The speaker indices as "0,1,..."; none when the channel count is outside
  // 1..8 or an index is not below it.
  std::optional<std::string> format_session_channel_map(const std::uint8_t *mapping, int channels);

  // A module index answered by "audio-create-null": the leading decimal
  // digits of the trimmed text, at most 4294967294; none otherwise.
  std::optional<std::uint32_t> parse_module_index(const std::string &text);

}  // namespace platf
