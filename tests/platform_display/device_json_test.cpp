// The display device list: what KScreen shows, read into device records, and
// the display API's exact JSON text of them.
#include "platform/linux/display/device_json.h"

#include <gtest/gtest.h>

#include "platform/linux/display/display_backend.h"
#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;
  using platf::linux_display::devices_json;

  class device_list: public display_fixture::private_display_test {};

  TEST_F(device_list, enumeration_reads_connected_outputs) {
    add_connector("Virtual-2");
    add_connector("DP-1", false);
    auto dp = output("DP-1", true, true, 1920, 0, 2560, 1440, 1.25, 1, 60.0);
    display_fixture::add_mode(dp, 1920, 1080, 59.94);
    display_fixture::add_mode(dp, 1920, 1080, 59.9401);
    auto hdr = output("Virtual-2", true, true, 0, 0);
    hdr["hdr"] = true;
    set_outputs(json::array({dp, output("HDMI-A-1", false, true), output("Virtual-1", true, false), hdr, output("Virtual-3", true, true)}));

    const auto devices = lpd::enumerate_devices(true);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 4u);  // the disconnected HDMI-A-1 is not listed

    const auto &d = (*devices)[0];
    EXPECT_EQ(d.device_id, "DP-1");
    EXPECT_EQ(d.friendly_name, "DP-1");
    EXPECT_EQ(d.monitor_device_path, (drm_root_ / "card0-DP-1").string());
    ASSERT_TRUE(d.info);
    EXPECT_EQ(d.info->resolution.width, 2560u);
    EXPECT_EQ(std::get<double>(d.info->resolution_scale), 1.25);
    EXPECT_EQ(std::get<double>(d.info->refresh_rate), 60.0);
    EXPECT_TRUE(d.info->primary);
    EXPECT_EQ(d.info->origin_point.x, 1920);
    EXPECT_FALSE(d.info->hdr_state);
    ASSERT_EQ(d.supported_refresh_rates.size(), 2u);
    EXPECT_EQ(d.supported_refresh_rates[0].numerator, 59940u);
    EXPECT_EQ(d.supported_refresh_rates[1].numerator, 60000u);
    EXPECT_EQ(d.supported_refresh_rates[1].denominator, 1000u);

    // Connected but disabled: no info, no rates.
    EXPECT_EQ((*devices)[1].device_id, "Virtual-1");
    EXPECT_FALSE((*devices)[1].info);
    EXPECT_TRUE((*devices)[1].supported_refresh_rates.empty());

    const auto &v2 = (*devices)[2];
    EXPECT_EQ(v2.display_name, "Virtual-2");
    EXPECT_EQ(v2.friendly_name, "Quillmere Private Display (Virtual-2)");
    ASSERT_TRUE(v2.info && v2.info->hdr_state);
    EXPECT_EQ(*v2.info->hdr_state, display_device::HdrState::Enabled);

    // Not on the own device: an empty path and its plain name. Without an
    // "hdr" member KScreen cannot switch HDR, so no HDR state either.
    const auto &v3 = (*devices)[3];
    EXPECT_EQ(v3.monitor_device_path, "");
    EXPECT_EQ(v3.friendly_name, "Virtual-3");
    ASSERT_TRUE(v3.info);
    EXPECT_FALSE(v3.info->hdr_state);

    const auto plain = lpd::enumerate_devices(false);
    ASSERT_TRUE(plain);
    for (const auto &device : *plain) {
      EXPECT_FALSE(device.info) << device.device_id;
    }
  }

  TEST_F(device_list, an_own_connector_without_an_hdr_member_has_no_hdr_state) {
    add_connector("Virtual-1");
    set_outputs(json::array({output("Virtual-1", true, true)}));
    const auto devices = lpd::enumerate_devices(true);
    ASSERT_TRUE(devices && devices->size() == 1 && (*devices)[0].info);
    EXPECT_FALSE((*devices)[0].info->hdr_state);
  }

  TEST_F(device_list, exact_text_of_the_active_backend) {
    add_connector("Virtual-1");
    auto v1 = output("Virtual-1", true, true, -1920, 0, 1920, 1080, 1.0, 2, 60.0);
    v1["hdr"] = false;
    set_outputs(json::array({v1, output("Virtual-2", true, false)}));
    EXPECT_EQ(platf::linux_display::enumerate_devices_json(true),
              R"j([{"device_id":"Virtual-1","display_name":"Virtual-1","edid":null,)j"
              R"j("friendly_name":"Quillmere Private Display (Virtual-1)","info":{"hdr_state":"Disabled",)j"
              R"j("origin_point":{"x":-1920,"y":0},"primary":false,"refresh_rate":{"type":"double","value":60.0},)j"
              R"j("resolution":{"height":1080,"width":1920},"resolution_scale":{"type":"double","value":1.0}},)j"
              R"j("monitor_device_path":")j" +
                (drm_root_ / "card1-Virtual-1").string() +
                R"j(","supported_refresh_rates":[{"denominator":1000,"numerator":60000}]},)j"
                R"j({"device_id":"Virtual-2","display_name":"Virtual-2","edid":null,"friendly_name":"Virtual-2","info":null,)j"
                R"j("monitor_device_path":"","supported_refresh_rates":[]}])j");
    EXPECT_EQ(platf::linux_display::enumerate_devices_json(false),
              R"j([{"device_id":"Virtual-1","display_name":"Virtual-1","edid":null,)j"
              R"j("friendly_name":"Quillmere Private Display (Virtual-1)","info":null,"monitor_device_path":")j" +
                (drm_root_ / "card1-Virtual-1").string() +
                R"j(","supported_refresh_rates":[]},{"device_id":"Virtual-2","display_name":"Virtual-2","edid":null,)j"
                R"j("friendly_name":"Virtual-2","info":null,"monitor_device_path":"","supported_refresh_rates":[]}])j");
  }

  TEST_F(device_list, unreadable_kscreen_lists_nothing) {
    std::filesystem::remove(root_ / "bin" / "kscreen-doctor");
    EXPECT_FALSE(lpd::enumerate_devices(true));
    EXPECT_EQ(platf::linux_display::enumerate_devices_json(true), "[]");
  }

  TEST(device_json, rational_values_edid_and_a_broken_hdr_state) {
    display_device::EnumeratedDevice device;
    device.device_id = "gamescope";
    device.display_name = "gamescope";
    device.friendly_name = "Gamescope compositor output";
    device.edid = display_device::EnumeratedDevice::Edid {"ABC", "1234", 42};
    display_device::EnumeratedDevice::Info info;
    info.resolution_scale = display_device::Rational {5, 4};
    info.refresh_rate = display_device::Rational {60000, 1001};
    device.info = info;
    EXPECT_EQ(devices_json({device}),
              R"j([{"device_id":"gamescope","display_name":"gamescope","edid":{"manufacturer_id":"ABC","product_code":"1234",)j"
              R"j("serial_number":42},"friendly_name":"Gamescope compositor output","info":{"hdr_state":null,)j"
              R"j("origin_point":{"x":0,"y":0},"primary":false,"refresh_rate":{"type":"rational","value":{"denominator":1001,)j"
              R"j("numerator":60000}},"resolution":{"height":0,"width":0},"resolution_scale":{"type":"rational",)j"
              R"j("value":{"denominator":4,"numerator":5}}},"monitor_device_path":"","supported_refresh_rates":[]}])j");

    device.info->hdr_state = static_cast<display_device::HdrState>(7);
    EXPECT_EQ(devices_json({device}), "HdrState is missing enum mapping!");
    EXPECT_EQ(devices_json({}), "[]");
  }

}  // namespace
