// Collects the DRM timing trace lines a presentation-paced KMS capture
// writes, for as long as the holder lives, and splits them into fields.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/capture/kms_presentation.h"

namespace test_support {

  struct kms_trace_lines_t {
    std::vector<std::string> lines;

    kms_trace_lines_t() {
      platf::kms::set_timing_trace_sink({[] { return true; }, [this](std::string_view l) { lines.emplace_back(l); }});
    }

    ~kms_trace_lines_t() { platf::kms::set_timing_trace_sink({}); }

    kms_trace_lines_t(const kms_trace_lines_t &) = delete;
    kms_trace_lines_t &operator=(const kms_trace_lines_t &) = delete;

    // The lines of one kind, as name -> value.
    std::vector<std::map<std::string, std::string>> of_kind(const std::string &kind) const {
      std::vector<std::map<std::string, std::string>> out;
      for (const auto &line : lines) {
        if (!line.starts_with("kind=" + kind + ' ')) {
          continue;
        }
        std::map<std::string, std::string> fields;
        std::istringstream in {line};
        for (std::string kv; in >> kv;) {
          const auto eq = kv.find('=');
          fields[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        out.push_back(std::move(fields));
      }
      return out;
    }
  };

}  // namespace test_support
