// The host-side wavelet encoder: per-frame byte budget, the GPU context made
// on the first usable frame, one GPU encode per frame and the wire framing.
#include "video/wavelet_codec.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/logging.h"
#include "platform/linux/capture/stream_format.h"
#include "platform/linux/services.h"

namespace sablewave::host {

  namespace {
    std::mutex factory_mutex;
    encoder_factory_t factory;  // guarded by factory_mutex

    // GPU packets of the length-prefixed framing stay within this.
    constexpr std::uint64_t length_prefixed_packet_limit = 1024;

    class encoder_impl_t: public encoder_t {
    public:
      explicit encoder_impl_t(const encoder_params_t &p): params_ {p} {
        budget_.bitrate_kbps = p.bitrate_kbps;
        budget_.cap = p.frame_byte_cap;
        budget_.nominal_interval_s = p.nominal_interval_s;
        budget_.measured_interval_s = p.measured_interval_s;
        budget_.nominal_floor = p.critical_fec && !p.length_prefixed;
        update_frame_budget(budget_);
        size_limit_ = frame_size_limit(p.packet_size, p.critical_fec);
      }

      ~encoder_impl_t() override {
        packets_ = {};
        block_words_ = {};
        bitstream_ = {};
        // The context waits for its GPU before it goes.
        core_.reset();
      }

      void set_bitrate(int kbps) override {
        budget_.bitrate_kbps = kbps;
        update_frame_budget(budget_);
      }

      void on_frame_time(std::int64_t t) override {
        if (!budget_.timestamp_seen) {
          budget_.last_timestamp_ns = t;
          budget_.timestamp_seen = true;
        } else if (t <= budget_.last_timestamp_ns) {
          // Skip this frame; the next one is measured against the old time.
          budget_.budget = 0;
          return;
        } else {
          budget_.measured_interval_s = static_cast<double>(t - budget_.last_timestamp_ns) / 1e9;
          budget_.last_timestamp_ns = t;
        }
        update_frame_budget(budget_);
      }

      int encode(const platf::img_t &image, std::vector<std::uint8_t> &out, std::uint64_t &critical) override {
        out.clear();
        critical = 0;
        if (budget_.budget < 16) {
          return 1;
        }
        linux_gpu::frame_t frame;
        std::string render_node;
        if (const auto *d = dynamic_cast<const egl::img_descriptor_t *>(&image)) {
          if (d->sequence == 0 || d->sd.fds[0] < 0) {
            return 1;
          }
          frame.dmabuf = &d->sd;
          frame.width = params_.display ? params_.display->width : d->sd.width;
          frame.height = params_.display ? params_.display->height : d->sd.height;
          frame.offset_x = d->src_offset_x;
          frame.offset_y = d->src_offset_y;
          frame.flip = d->y_invert;
          if (d->data) {
            frame.cursor = d->data;
            frame.cursor_buffer_width = d->src_w;
            frame.cursor_buffer_height = d->src_h;
            frame.cursor_x = d->x;
            frame.cursor_y = d->y;
            frame.cursor_width = d->width;
            frame.cursor_height = d->height;
          }
          frame.gamma = d->gamma_lut.get();
          render_node = d->render_node_path;
        } else {
          if (!image.data) {
            return 1;
          }
          if (image.pixel_pitch != 4) {
            QM_LOG(error) << "SableWave: unsupported RAM capture format";
            return -1;
          }
          frame.pixels = image.data;
          frame.width = image.width;
          frame.height = image.height;
          frame.row_pitch = image.row_pitch;
        }

        std::string error;
        if (!core_) {
          auto config = make_encoder_config({params_.width, params_.height, params_.yuv444, static_cast<int>(params_.colour.colorspace), params_.colour.full_range, params_.colour.bit_depth});
          if (!render_node.empty()) {
            config.render_node = render_node;
          }
          core_ = linux_gpu::core_t::create(config, error);
          if (!core_) {
            QM_LOG(error) << "SableWave: " << error;
            return -1;
          }
          QM_LOG(info) << "SableWave encoder ready (Linux Vulkan)";
        }
        const std::uint64_t limit = params_.length_prefixed ? length_prefixed_packet_limit : 0xFFFFFFFFu;
        if (!core_->encode_frame(frame, budget_.budget, limit, bitstream_, packets_, error, &block_words_)) {
          QM_LOG(error) << "SableWave: " << error;
          return -1;
        }

        if (params_.length_prefixed) {
          policy::frame_length_prefixed(packets_, bitstream_.data(), out);
        } else if (policy::frame_records(packets_, bitstream_.data(), block_words_, params_.packet_size, size_limit_, out, critical) != 0) {
          out.clear();
          return -1;
        }
        if (out.size() > size_limit_) {
          out.clear();
          critical = 0;
          return 1;
        }
        return 0;
      }

    private:
      encoder_params_t params_;
      frame_budget_t budget_;
      std::uint64_t size_limit_ = 0;
      std::unique_ptr<linux_gpu::core_t> core_;
      std::vector<std::uint8_t> bitstream_;
      std::vector<linux_gpu::packet_t> packets_;
      std::vector<std::uint32_t> block_words_;
    };
  }  // namespace

  linux_gpu::encoder_config_t make_encoder_config(const stream_format_t &format) {
    linux_gpu::encoder_config_t c;
    c.width = format.width;
    c.height = format.height;
    c.yuv444 = format.yuv444;
    c.ten_bit = format.bit_depth > 8;
    c.hdr = format.colorspace == 3;
    const video::colorspace_t colour {static_cast<video::colorspace_e>(format.colorspace), format.full_range, format.bit_depth};
    const auto *block = video::color_vectors_for(colour);
    std::memcpy(c.colour.data(), block->color_vec_y, sizeof(float) * 4);
    std::memcpy(c.colour.data() + 4, block->color_vec_u, sizeof(float) * 4);
    std::memcpy(c.colour.data() + 8, block->color_vec_v, sizeof(float) * 4);
    c.render_node = platf::render_device_path();
    return c;
  }

  void update_frame_budget(frame_budget_t &b) {
    double interval = b.measured_interval_s;
    if (b.nominal_floor && b.nominal_interval_s < b.measured_interval_s) {
      interval = b.nominal_interval_s;
    }
    double x = static_cast<double>(b.bitrate_kbps) * 1000.0 * interval * 0.125;
    if (!(x > 0)) {
      x = 0;
    }
    if (b.cap != 0) {
      x = std::min(static_cast<double>(b.cap), x);
    }
    x = std::min(4294967292.0, x);
    const std::uint64_t budget = static_cast<std::uint64_t>(x) & ~std::uint64_t {3};
    b.budget = budget <= 15 ? 0 : budget;
  }

  std::uint64_t frame_size_limit(int packet_size, bool critical_fec) {
    if (packet_size <= 16) {
      return 0;
    }
    return (critical_fec ? 3000u : 4000u) * static_cast<std::uint64_t>(packet_size - 16) - 8;
  }

  void set_encoder_factory(encoder_factory_t f) {
    std::lock_guard lk {factory_mutex};
    factory = std::move(f);
  }

  std::unique_ptr<encoder_t> make_encoder(const encoder_params_t &params) {
    encoder_factory_t f;
    {
      std::lock_guard lk {factory_mutex};
      f = factory;
    }
    if (f) {
      return f(params);
    }
    return std::make_unique<encoder_impl_t>(params);
  }

}  // namespace sablewave::host
