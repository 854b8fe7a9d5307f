// The encode device a display hands out for one stream, with the stream's
// colour description and HDR metadata.
#include "video/color.h"
#include "video/nvenc/nvenc_cuda.h"

namespace video {

  namespace {
    const char *color_coding_text(colorspace_e colorspace) {
      switch (colorspace) {
        case colorspace_e::bt601:
          return "SDR (Rec. 601)";
        case colorspace_e::bt709:
          return "SDR (Rec. 709)";
        case colorspace_e::bt2020_sdr:
          return "SDR (Rec. 2020)";
        case colorspace_e::bt2020_pq:
          return "HDR (Rec. 2020 + SMPTE 2084 PQ)";
      }
      return "unknown";
    }
  }  // namespace

  std::unique_ptr<platf::encode_device_t> make_encode_device_for_display(platf::display_t &display, encoder_t &encoder, const config_t &config, hdr_latch_t *latch) {
    if (&encoder == &nvenc && nvenc_quarantined.load()) {
      QM_LOG(error) << "NvEnc: native runtime is quarantined after an unsafe teardown; refusing to create another native session until host restart";
      return nullptr;
    }

    const bool display_hdr = display.is_hdr();
    bool hdr = display_hdr;
    if (config.dynamic_range > 0 && !config.sdr_10bit && !config.ignore_display_hdr && latch) {
      if (display_hdr) {
        latch->display_was_hdr = true;
      } else if (latch->display_was_hdr) {
        QM_LOG(info) << "Display momentarily reported SDR during reinit; keeping HDR colorspace for this HDR session.";
        hdr = true;
      }
    }

    const auto colour = colorspace_for(config, hdr);

    const auto &formats = *encoder.platform_formats;
    platf::pix_fmt_e pix_fmt;
    if (config.chroma_sampling_type == 1) {
      if (!(encoder.flags & encoder_t::flag_probe_444)) {
        return nullptr;
      }
      pix_fmt = colour.bit_depth == 10 ? formats.format_444_10bit : formats.format_444_8bit;
    } else {
      pix_fmt = colour.bit_depth == 10 ? formats.format_10bit : formats.format_8bit;
    }

    const auto &codec = select_codec_entry(encoder, config);
    QM_LOG(info) << "Creating encoder [" << codec.name << ']';
    QM_LOG(info) << "Color coding: " << color_coding_text(colour.colorspace);
    QM_LOG(info) << "Color depth: " << colour.bit_depth << "-bit";
    QM_LOG(info) << "Color range: " << (colour.full_range ? "JPEG" : "MPEG");

    std::unique_ptr<platf::encode_device_t> device;
    if (dynamic_cast<const encoder_platform_formats_avcodec *>(&formats)) {
      device = display.make_avcodec_encode_device(pix_fmt);
    } else if (dynamic_cast<const encoder_platform_formats_nvenc *>(&formats)) {
      nvenc::install_interop_encoder_factory();
      device = display.make_nvenc_encode_device(pix_fmt);
    }
    if (!device) {
      return nullptr;
    }

    device->colorspace = colour;
    device->rtx_hdr = config.rtx_hdr;
    if (colour.colorspace == colorspace_e::bt2020_pq) {
      if (display_hdr && display.get_hdr_metadata(device->hdr_metadata)) {
        device->hdr_metadata_valid = true;
        if (latch) {
          latch->metadata = device->hdr_metadata;
          latch->metadata_cached = true;
        }
      } else if (latch && latch->metadata_cached) {
        device->hdr_metadata = latch->metadata;
        device->hdr_metadata_valid = true;
      } else {
        QM_LOG(error) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
      }
    }
    return device;
  }

}  // namespace video
