// The VA display side of the VAAPI choices: libva's answers as the choices
// ask for them, and the start-up check of a render node.
#pragma once

#include "platform/linux/graphics/vaapi_options.h"

namespace va {

  // Queries answered by libva on an initialised VA display (VADisplay).
  display_queries_t queries_for(void *va_display);

  // Whether the render node can encode the required profiles (H.264 Main,
  // and HEVC Main / Main10 by the active HEVC mode); one error line when
  // it gives no VA display or the display does not initialise.
  bool supports_required_profiles(int render_fd, int hevc_mode);

  // The HEVC mode encoder probing settled on, for the check above (0 until
  // a source is installed). Encoding sits above this layer and installs
  // where it keeps the mode.
  int active_hevc_mode();
  void set_hevc_mode_source(int (*source)());

}  // namespace va
