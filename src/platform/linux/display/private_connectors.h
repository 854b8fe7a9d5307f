// The program's private virtual connectors, as the kernel lists them, and
// what sysfs and EDID tell about them and about other connectors.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platf::linux_private_display {

  // Connector names (for example "Virtual-1") of every /sys/class/drm entry
  // "card<N>-<connector>" whose canonical path lies under the private
  // display device; sorted, without duplicates; empty when there are none.
  std::vector<std::string> list_private_connectors();

  // The name is one of list_private_connectors().
  bool is_private_connector(const std::string &name);

  // The configured virtual_display_outputs when not empty, else the
  // discovered private connectors.
  std::set<std::string> private_connector_set();

  // The name is in private_connector_set().
  bool is_private_display(const std::string &name);

  // The sysfs directory of a DRM connector ("/sys/class/drm/card1-DP-1"),
  // or empty when it is missing or ambiguous.
  std::string connector_sysfs_path(const std::string &name);

  // The connector's EDID announces HDR10, or it belongs to the private
  // display device (whose outputs all can show it).
  bool connector_supports_hdr10(const std::string &name);

  // Whether private outputs can be offered: kscreen-doctor is in PATH, the
  // broker's socket is root's and closed to others, and a candidate of the
  // private connector set is there (a private connector by its sysfs
  // directory, any other connector only while its status is "connected").
  bool private_outputs_available();

  namespace detail {
    // An EDID with a valid base block and a CTA-861 extension carrying an HDR
    // static metadata block with SMPTE ST 2084 and static metadata type 1.
    bool edid_announces_hdr10(std::string_view edid);
    // Where the DRM connectors are listed; tests point it at a fixture tree.
    void set_drm_class_root(std::string path);
  }  // namespace detail

}  // namespace platf::linux_private_display
