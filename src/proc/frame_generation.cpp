// Frame-generation policy and the frame-limiter provider names.
#include "proc/frame_generation.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace proc {

  std::string normalized_limiter_provider(std::string_view provider) {
    std::string name;
    for (char c : provider) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '_') {
        continue;
      }
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
  }

  bool limiter_provider_uses_proton(std::string_view provider) {
    auto name = normalized_limiter_provider(provider);
    return name.empty() || name == "auto" || name == "proton" || name == "mangohudproton" || name == "protonmangohud";
  }

  bool limiter_method_uses_mangohud(std::string_view provider) {
    auto name = normalized_limiter_provider(provider);
    return name.empty() || name == "auto" || name == "mangohudproton" || name == "protonmangohud";
  }

  std::string canonical_frame_generation_provider(std::string_view name) {
    std::string folded;
    for (char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (folded == "nvidia" || folded == "smoothmotion" || folded == "nvidiasmoothmotion") {
      return "nvidia-smooth-motion";
    }
    if (folded == "game" || folded == "gameprovided" || folded == "gameprovider") {
      return "game-provided";
    }
    return "lossless-scaling";
  }

  std::int64_t rate_to_millihz(std::int64_t rate) {
    if (rate <= 0) {
      return 0;
    }
    return rate <= 999 ? rate * 1000 : rate;
  }

  std::string millihz_text(std::uint32_t millihz) {
    std::string text = std::to_string(millihz / 1000);
    if (auto rest = millihz % 1000; rest != 0) {
      std::string digits = std::to_string(rest);
      digits.insert(0, 3 - digits.size(), '0');
      while (digits.back() == '0') {
        digits.pop_back();
      }
      text += '.' + digits;
    }
    return text;
  }

  std::string client_fps_text(std::int64_t rate) {
    const auto millihz = rate_to_millihz(rate);
    if (millihz <= 0) {
      return {};
    }
    std::string fraction = std::to_string(millihz % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(millihz / 1000) + "." + fraction;
  }

  frame_generation_policy_t resolve_frame_generation_policy(const frame_generation_inputs_t &inputs) {
    frame_generation_policy_t policy;
    policy.frame_rate = inputs.frame_rate;
    policy.fallback_rate_millihz = inputs.fallback_rate_millihz;
    policy.rate_millihz = inputs.rate_millihz;
    policy.limit_override = inputs.limit_override;
    policy.provider = canonical_frame_generation_provider(inputs.provider);
    policy.smooth_motion = policy.provider == "nvidia-smooth-motion";
    policy.frame_generation_requested = inputs.frame_generation_requested;
    const bool lossless = policy.provider == "lossless-scaling";
    policy.limiter_switch = inputs.forced_switch || !lossless || inputs.lossless_switch;

    if (!policy.frame_generation_requested) {
      policy.capture_switch = false;
      policy.capture_fallback_switch = policy.limiter_switch;
      return policy;
    }

    std::string method;
    for (char c : inputs.capture_method) {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        method += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    const bool game = policy.provider == "game-provided";
    if (method == "wgc" || method == "wgcc") {
      policy.capture_switch = true;
    } else if (method == "ddx") {
      policy.capture_switch = false;
    } else if (!method.empty()) {
      policy.capture_switch = game;
    } else {
      policy.capture_switch = inputs.capture_default_switch || game;
    }
    policy.capture_fallback_switch = false;
    policy.auto_switch = inputs.auto_switch;
    policy.multiplier = inputs.multiplier > 0 ? inputs.multiplier : 1;

    if (inputs.fixed_target_millihz != 0) {
      policy.multiplier = 1;
      const auto target = static_cast<std::uint32_t>(inputs.fixed_target_millihz);
      policy.target_millihz = target;
      policy.target_fps = static_cast<std::uint32_t>((static_cast<std::uint64_t>(target) + 500) / 1000);
      policy.fixed_target = true;
      return policy;
    }
    if (policy.multiplier > 1 && policy.frame_rate > 0) {
      std::int64_t base = policy.rate_millihz != 0            ? policy.rate_millihz
                          : policy.fallback_rate_millihz > 0 ? policy.fallback_rate_millihz
                                                             : rate_to_millihz(policy.frame_rate);
      const std::int64_t product = base * policy.multiplier;
      if (product < 0 || product > std::numeric_limits<std::uint32_t>::max()) {
        policy.target_millihz = std::numeric_limits<std::uint32_t>::max();
        policy.target_fps = 4294967;
      } else if (product != 0) {
        policy.target_millihz = static_cast<std::uint32_t>(product);
        policy.target_fps = static_cast<std::uint32_t>((product + 500) / 1000);
      }
    }
    return policy;
  }

}  // namespace proc
