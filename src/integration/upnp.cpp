// UPnP port mapping: the worker's passes over the gateway, the handling of
// existing entries, IPv6 pinholes and the removal of our own mappings.
#include "integration/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <pthread.h>

#include <cstdlib>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "foundation/net.h"

namespace upnp {

  namespace {
    constexpr int discovery_ms = 2000;
    constexpr int no_such_entry = 714;
    constexpr int not_authorized = 606;

    const char *igd_status_text(int status) {
      switch (status) {
        case 0:
          return "No IGD device found";
        case 3:
          return "A UPnP device has been found,  but it wasn't recognized as an IGD";
        default:
          return "Unknown status";
      }
    }

    struct igd_t {
      UPNPUrls urls {};
      IGDdatas data {};
      std::string local_address;
      bool valid = false;

      void release() {
        if (valid) {
          FreeUPNPUrls(&urls);
          valid = false;
        }
      }
    };

    struct entry_t {
      bool found = false;  // the lookup answered 0
      int result = 0;
      std::string client;
      std::string description;
      long long lease = 0;
    };

    entry_t lookup(const igd_t &igd, const mapping_t &m) {
      char client[64] {}, port[8] {}, description[96] {}, enabled[8] {}, lease[16] {};
      entry_t e;
      e.result = UPNP_GetSpecificPortMappingEntry(igd.urls.controlURL, igd.data.first.servicetype, m.external_port.c_str(),
                                                  m.protocol.c_str(), nullptr, client, port, description, enabled, lease);
      e.found = e.result == 0;
      e.client = client;
      e.description = description;
      e.lease = std::strtoll(lease, nullptr, 10);
      return e;
    }

    // True when the mapping was added.
    bool add(const igd_t &igd, const mapping_t &m, const char *lease, bool fallback) {
      auto attempt = [&](const char *duration) {
        return UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, m.external_port.c_str(), m.internal_port.c_str(),
                                   igd.local_address.c_str(), m.description.c_str(), m.protocol.c_str(), nullptr, duration);
      };
      int result = attempt(lease);
      if (result != 0 && fallback) {
        QM_LOG(debug) << "Trying static mapping after failure: " << result;
        result = attempt("0");
      }
      if (result != 0) {
        QM_LOG(error) << "Failed to map " << m.protocol << " " << m.internal_port << ": " << result;
        return false;
      }
      QM_LOG(debug) << "Successfully mapped " << m.protocol << " " << m.internal_port;
      return true;
    }

    // Maps one entry; true when this call added it.
    bool map_entry(const igd_t &igd, const mapping_t &m) {
      QM_LOG(debug) << "Checking for existing UPnP port mapping for " << m.external_port;
      const auto e = lookup(igd, m);
      if (e.result == no_such_entry) {
        QM_LOG(debug) << "Mapping entry not found for " << m.external_port;
        return add(igd, m, "3600", true);
      }
      if (e.found) {
        if (e.client == igd.local_address) {
          if (e.lease == 0) {
            QM_LOG(debug) << "Static mapping entry found for " << m.external_port;
            return false;
          }
          QM_LOG(debug) << "Mapping entry found for " << m.external_port << " (" << e.lease << " seconds remaining)";
          return add(igd, m, "3600", true);
        }
        QM_LOG(warning) << "UPnP conflict detected with: " << e.client;
        // Another machine's forward is the user's to keep; only our own
        // entry (this host under an earlier address) is taken over.
        if (e.description != m.description) {
          QM_LOG(warning) << "Leaving the UPnP port mapping of " << e.client << " for " << m.protocol << " " << m.external_port
                          << " in place";
          return false;
        }
        const int deleted = UPNP_DeletePortMapping(igd.urls.controlURL, igd.data.first.servicetype, m.external_port.c_str(),
                                                   m.protocol.c_str(), nullptr);
        if (deleted != 0) {
          QM_LOG(error) << "Unable to delete conflicting UPnP port mapping: " << deleted;
          return false;
        }
        return add(igd, m, "3600", true);
      }
      QM_LOG(error) << "UPNP_GetSpecificPortMappingEntry() failed: " << e.result;
      if (e.result == not_authorized) {
        return add(igd, m, "3600", true);
      }
      return add(igd, m, "0", false);
    }

    void open_pinholes(const std::vector<mapping_t> &mappings, safe::event_t<bool> &shutdown_event, bool mapped) {
      int error = 0;
      UPNPDev *devices = upnpDiscover(discovery_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 1, 2, &error);
      if (!devices || error != 0) {
        QM_LOG(debug) << "Couldn't discover any IPv6 UPNP devices";
        if (devices) {
          freeUPNPDevlist(devices);
        }
        return;
      }
      UPNPUrls urls {};
      IGDdatas data {};
      char local[46] {};
      const int status = UPNP_GetValidIGD(devices, &urls, &data, local, sizeof(local));
      if (status != 1 && status != 2) {
        QM_LOG(debug) << "No valid IPv6 IGD: " << igd_status_text(status);
      } else if (data.IPv6FC.controlurl[0] == '\0') {
        // The description names no firewall control service. (miniupnpc
        // builds controlURL_6FC from the base URL even then, so that URL is
        // never empty.)
        QM_LOG(debug) << "IPv6 Firewall Control is not supported by the IGD";
      } else {
        int enabled = 0, allowed = 0;
        const int result = UPNP_GetFirewallStatus(urls.controlURL_6FC, data.IPv6FC.servicetype, &enabled, &allowed);
        if (result != 0) {
          QM_LOG(debug) << "Failed to get IPv6 firewall status: " << result;
        } else {
          QM_LOG(debug) << "UPnP IPv6 firewall control available. Firewall is " << (enabled ? "enabled" : "disabled") << ", pinhole is "
                        << (allowed ? "allowed" : "disallowed");
          if (!allowed) {
            QM_LOG(debug) << "IPv6 pinholes are not allowed by the IGD";
          } else {
            bool last_ok = false;
            for (const auto &m : mappings) {
              if (shutdown_event.peek()) {
                break;
              }
              char unique_id[8] {};
              const char *protocol = m.protocol == "TCP" ? "6" : "17";
              const int added = UPNP_AddPinhole(urls.controlURL_6FC, data.IPv6FC.servicetype, "", "0", local, m.internal_port.c_str(),
                                                protocol, "3600", unique_id);
              last_ok = added == 0;
              if (last_ok) {
                QM_LOG(debug) << "Successfully created pinhole for " << m.protocol << " " << m.internal_port;
              } else {
                QM_LOG(debug) << "Failed to create pinhole for " << m.protocol << " " << m.internal_port << ": " << added;
              }
            }
            if (last_ok && !mapped) {
              QM_LOG(info) << "Successfully opened IPv6 pinholes on the IGD";
            }
          }
        }
      }
      FreeUPNPUrls(&urls);
      freeUPNPDevlist(devices);
    }

    // Deletes what this run added, where the gateway still forwards it to
    // this host under our description; the rest is not ours to remove.
    void unmap(const igd_t &igd, const std::vector<mapping_t> &mappings, const std::vector<bool> &added) {
      QM_LOG(info) << "Unmapping UPNP ports...";
      for (std::size_t i = 0; i < mappings.size(); ++i) {
        const auto &m = mappings[i];
        if (!added[i]) {
          continue;
        }
        const auto e = lookup(igd, m);
        if (e.found && (e.client != igd.local_address || e.description != m.description)) {
          QM_LOG(debug) << "Leaving " << m.protocol << " " << m.internal_port << " mapped: it now forwards to " << e.client;
          continue;
        }
        const int result = e.result == no_such_entry ? no_such_entry
                                                     : UPNP_DeletePortMapping(igd.urls.controlURL, igd.data.first.servicetype,
                                                                              m.external_port.c_str(), m.protocol.c_str(), nullptr);
        if (result == 0 || result == no_such_entry) {
          QM_LOG(debug) << "Successfully unmapped " << m.protocol << " " << m.internal_port;
        } else {
          QM_LOG(warning) << "Failed to unmap " << m.protocol << " " << m.internal_port << ": " << result;
        }
      }
    }
  }  // namespace

  std::vector<mapping_t> make_mappings() {
    bool wan;
    {
      std::shared_lock lk {config::config_lock};
      wan = config::nvhttp.origin_web_ui_allowed == "wan";
    }
    const auto port = [](int offset) {
      return std::to_string(net::map_port(offset));
    };
    std::vector<mapping_t> list {
      {port(net::port_rtsp), port(net::port_rtsp), "TCP", "Marrowby - RTSP"},
      {port(net::port_video), port(net::port_video), "UDP", "Marrowby - Video"},
      {port(net::port_audio), port(net::port_audio), "UDP", "Marrowby - Audio"},
      {port(net::port_control), port(net::port_control), "UDP", "Marrowby - Control"},
      {port(net::port_http), port(net::port_http), "TCP", "Marrowby - Client HTTP"},
      {port(net::port_https), port(net::port_https), "TCP", "Marrowby - Client HTTPS"},
    };
    if (wan) {
      list.push_back({port(net::port_web_console), port(net::port_web_console), "TCP", "Marrowby - Configuration API"});
    }
    return list;
  }

  deinit_t::deinit_t(std::chrono::milliseconds pass_interval):
      mappings_ {make_mappings()},
      pass_interval_ {pass_interval},
      worker_ {&deinit_t::run, this} {
  }

  deinit_t::~deinit_t() {
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  void deinit_t::run() {
    pthread_setname_np(pthread_self(), "upnp");
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);
    std::string family;
    {
      std::shared_lock lk {config::config_lock};
      family = config::marrowby.address_family;
    }
    const bool ipv6 = net::af_from_string(family) != net::af_e::ipv4;
    bool mapped = false;
    igd_t kept;
    std::vector<bool> added(mappings_.size(), false);

    while (true) {
      int error = 0;
      UPNPDev *devices = upnpDiscover(discovery_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
      if (!devices || error != 0) {
        QM_LOG(warning) << "Couldn't discover any IPv4 UPNP devices";
        if (devices) {
          freeUPNPDevlist(devices);
        }
        mapped = false;
      } else {
        for (auto *device = devices; device != nullptr; device = device->pNext) {
          QM_LOG(debug) << "Found device: " << device->descURL;
        }
        igd_t igd;
        char local[46] {};
        const int status = UPNP_GetValidIGD(devices, &igd.urls, &igd.data, local, sizeof(local));
        igd.valid = true;
        if (status != 1 && status != 2) {
          QM_LOG(error) << igd_status_text(status);
          igd.release();
          freeUPNPDevlist(devices);
          mapped = false;
        } else {
          igd.local_address = local;
          QM_LOG(debug) << "Found valid IGD device: " << igd.urls.rootdescURL;
          for (std::size_t i = 0; i < mappings_.size(); ++i) {
            if (shutdown_event->peek()) {
              break;
            }
            if (map_entry(igd, mappings_[i])) {
              added[i] = true;
            }
          }
          if (!mapped) {
            QM_LOG(info) << "Completed UPnP port mappings to " << igd.local_address << " via " << igd.urls.rootdescURL;
          }
          if (ipv6) {
            open_pinholes(mappings_, *shutdown_event, mapped);
          }
          kept.release();
          kept = igd;
          freeUPNPDevlist(devices);
          mapped = true;
        }
      }
      if (shutdown_event->view(pass_interval_)) {
        break;
      }
    }
    if (mapped) {
      unmap(kept, mappings_, added);
    }
    kept.release();
  }

}  // namespace upnp
