// Fuzzes the line syntax of quillmere.conf: any text must give a map of
// well-formed names, never a read past the text.
#include "config/config_file.h"

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);

  const auto vars = config::parse_config_text(text);
  for (const auto &[name, value] : vars) {
    fuzz::check(!name.empty(), "empty option name");
    fuzz::check(name.find('=') == std::string::npos, "option name holds '='");
    fuzz::check(name.size() + value.size() <= size, "option longer than the text");
  }

  // Line by line, as the file reader walks it: every step moves forward and
  // stays inside the text.
  const char *pos = text.data();
  const char *end = pos + text.size();
  while (pos < end) {
    const auto line = config::parse_option_line(pos, end);
    fuzz::check(line.next > pos, "parse_option_line did not move forward");
    fuzz::check(line.next <= end, "parse_option_line ran past the end");
    pos = line.next == end ? end : line.next + 1;
  }

  fuzz::check(config::strip_comments(text).size() <= text.size(), "strip_comments grew the text");
  return 0;
}
