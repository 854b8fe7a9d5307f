// Whether the wavelet codec can run on this host.
#pragma once

namespace video {

  // Encodes one small test frame with the wavelet codec and logs the
  // outcome; true when the codec is available.
  bool probe_wavelet_codec();

}  // namespace video
