// Client side of the virtual-KMS control broker's line protocol: connect or
// disconnect a private connector, and have a custom mode admitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/linux/display/kscreen_outputs.h"

namespace platf::linux_private_display {

  enum class broker_status_e {
    success,
    invalid_request,
    transport_failed,
    timed_out,
    protocol_error,
  };

  const char *broker_status_word(broker_status_e status);

  struct broker_result_t {
    broker_status_e status = broker_status_e::transport_failed;
    bool connected = false;  // the state the broker reported
    bool state_known = false;
    std::string detail;
  };

  // Connects (true) or disconnects a managed connector; one error line on
  // failure. Callers hold the shutdown gate shared.
  bool set_connector_state(const std::string &connector, bool connect);

  // Has the broker admit width x height at `refresh` on the connector, then
  // waits until KScreen lists that mode; on true `kscreen` holds the document
  // it was seen in.
  bool request_mode(std::optional<nlohmann::json> &kscreen, const std::string &connector, std::pair<std::int32_t, std::int32_t> size,
                    const refresh_rate_t &refresh);

  // The broker's socket exists, is a socket, belongs to root and is closed
  // to others.
  bool broker_socket_trusted();

  // 0 ready, 1 timed out, 2 failed (errno in `error`).
  int poll_status_until(int fd, short events, std::chrono::steady_clock::time_point deadline, int &error);

  namespace detail {
    // The broker's socket; tests point it at their own broker.
    std::string broker_socket_path();
    void set_broker_socket_path(std::string path);
    // One connector exchange without logging.
    broker_result_t connector_exchange(const std::string &connector, bool connect);
  }  // namespace detail

}  // namespace platf::linux_private_display
