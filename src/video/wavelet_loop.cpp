// The wavelet-codec encode loop.
#include "foundation/logging.h"
#include "video/capture.h"

namespace video {

  bool encode_run_sablewave(int &, const safe::mail_t &, const img_event_t &, config_t &config, std::shared_ptr<platf::display_t>, const colorspace_t &, safe::event_t<bool> &, void *) {
    QM_LOG(error) << "SableWave: could not create the encoder for " << config.width << 'x' << config.height;
    return false;
  }

}  // namespace video
