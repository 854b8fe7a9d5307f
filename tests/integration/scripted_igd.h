// A scripted Internet gateway device for the UPnP tests: it answers SSDP
// searches (IPv4 and IPv6) and serves a root description and SOAP control
// requests from a script, in a network namespace of its own (its thread
// enters the namespace before it makes its sockets). Every control request
// is recorded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace integration_test {

  // One control request: the action of its SOAPAction header and the
  // arguments of its body, and the address family it came over.
  struct igd_call_t {
    std::string action;
    std::map<std::string, std::string> args;
    bool ipv6 = false;
  };

  // The answer to a call: UPnP error code 0 gives a response with `out`,
  // any other code a SOAP fault carrying it.
  struct igd_reply_t {
    int error = 0;
    std::map<std::string, std::string> out;
  };

  struct igd_options_t {
    std::string netns;  // /run/netns/<name> the gateway lives in
    std::string interface;  // its interface towards the host
    std::string address4;  // its addresses on that interface
    std::string address6;
    bool firewall_control = true;  // the description lists WANIPv6FirewallControl
  };

  class scripted_igd_t {
  public:
    using script_t = std::function<igd_reply_t(const igd_call_t &)>;

    explicit scripted_igd_t(igd_options_t options):
        options_ {std::move(options)} {
      thread_ = std::thread {[this] { serve(); }};
      std::unique_lock lock {mutex_};
      ready_cv_.wait(lock, [this] { return ready_; });
    }

    ~scripted_igd_t() {
      stopping_ = true;
      if (thread_.joinable()) {
        thread_.join();
      }
    }

    scripted_igd_t(const scripted_igd_t &) = delete;
    scripted_igd_t &operator=(const scripted_igd_t &) = delete;

    // Empty when the gateway runs; else why it could not start.
    std::string error() {
      std::lock_guard lock {mutex_};
      return error_;
    }

    void set_script(script_t script) {
      std::lock_guard lock {mutex_};
      script_ = std::move(script);
    }

    void set_firewall_control(bool on) {
      std::lock_guard lock {mutex_};
      options_.firewall_control = on;
    }

    std::vector<igd_call_t> calls() {
      std::lock_guard lock {mutex_};
      return calls_;
    }

    void clear_calls() {
      std::lock_guard lock {mutex_};
      calls_.clear();
      searches6_ = 0;
    }

    // IPv6 searches answered since the last clear_calls.
    int searches6() {
      std::lock_guard lock {mutex_};
      return searches6_;
    }

  private:
    void fail(const std::string &why) {
      std::lock_guard lock {mutex_};
      error_ = why + ": " + std::strerror(errno);
      ready_ = true;
      ready_cv_.notify_all();
    }

    void serve() {
      const int ns = ::open(options_.netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        fail("entering " + options_.netns);
        return;
      }
      ::close(ns);
      const unsigned index = ::if_nametoindex(options_.interface.c_str());

      const int ssdp4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int ssdp6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int http4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int http6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      for (int fd : {ssdp4, ssdp6, http4, http6}) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      }
      for (int fd : {ssdp6, http6}) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      }
      sockaddr_in a4 {};
      a4.sin_family = AF_INET;
      a4.sin_port = htons(1900);
      if (::bind(ssdp4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0) {
        fail("binding SSDP");
        return;
      }
      ip_mreq group4 {};
      ::inet_pton(AF_INET, "239.255.255.250", &group4.imr_multiaddr);
      ::inet_pton(AF_INET, options_.address4.c_str(), &group4.imr_interface);
      if (::setsockopt(ssdp4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group4, sizeof group4) != 0) {
        fail("joining the SSDP group");
        return;
      }
      sockaddr_in6 a6 {};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(1900);
      if (::bind(ssdp6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0) {
        fail("binding SSDP over IPv6");
        return;
      }
      for (const char *group : {"ff02::c", "ff05::c"}) {
        ipv6_mreq group6 {};
        ::inet_pton(AF_INET6, group, &group6.ipv6mr_multiaddr);
        group6.ipv6mr_interface = index;
        if (::setsockopt(ssdp6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group6, sizeof group6) != 0) {
          fail(std::string {"joining "} + group);
          return;
        }
      }
      ::inet_pton(AF_INET, options_.address4.c_str(), &a4.sin_addr);
      a4.sin_port = 0;
      ::inet_pton(AF_INET6, options_.address6.c_str(), &a6.sin6_addr);
      a6.sin6_port = 0;
      if (::bind(http4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0 || ::listen(http4, 16) != 0 ||
          ::bind(http6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0 || ::listen(http6, 16) != 0) {
        fail("listening for HTTP");
        return;
      }
      socklen_t length = sizeof a4;
      ::getsockname(http4, reinterpret_cast<sockaddr *>(&a4), &length);
      length = sizeof a6;
      ::getsockname(http6, reinterpret_cast<sockaddr *>(&a6), &length);
      const std::string location4 = "http://" + options_.address4 + ":" + std::to_string(ntohs(a4.sin_port)) + "/rootDesc.xml";
      const std::string location6 = "http://[" + options_.address6 + "]:" + std::to_string(ntohs(a6.sin6_port)) + "/rootDesc.xml";
      {
        std::lock_guard lock {mutex_};
        ready_ = true;
      }
      ready_cv_.notify_all();

      pollfd fds[] {{ssdp4, POLLIN, 0}, {ssdp6, POLLIN, 0}, {http4, POLLIN, 0}, {http6, POLLIN, 0}};
      while (!stopping_) {
        if (::poll(fds, 4, 100) <= 0) {
          continue;
        }
        if (fds[0].revents & POLLIN) {
          answer_search(ssdp4, location4, false);
        }
        if (fds[1].revents & POLLIN) {
          answer_search(ssdp6, location6, true);
        }
        for (int i : {2, 3}) {
          if (fds[i].revents & POLLIN) {
            const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
              serve_http(client, i == 3);
              ::close(client);
            }
          }
        }
      }
      for (int fd : {ssdp4, ssdp6, http4, http6}) {
        ::close(fd);
      }
    }

    void answer_search(int fd, const std::string &location, bool ipv6) {
      char buffer[1500];
      sockaddr_storage from {};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr *>(&from), &length);
      if (n <= 0) {
        return;
      }
      const std::string request {buffer, static_cast<std::size_t>(n)};
      std::smatch m;
      static const std::regex st {R"(\r\nST:\s*([^\r]*)\r\n)", std::regex::icase};
      if (request.rfind("M-SEARCH", 0) != 0 || !std::regex_search(request, m, st)) {
        return;
      }
      const std::string target = m[1];
      if (target.find("InternetGatewayDevice") == std::string::npos && target.find("WANIPConnection") == std::string::npos &&
          target != "upnp:rootdevice" && target != "ssdp:all") {
        return;
      }
      if (ipv6) {
        std::lock_guard lock {mutex_};
        ++searches6_;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
                                "\r\nUSN: uuid:5c3a0a9e-0000-4000-8000-000000000001::" + target +
                                "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 scripted/1\r\nLOCATION: " + location + "\r\n\r\n";
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }

    std::string description() {
      bool firewall;
      {
        std::lock_guard lock {mutex_};
        firewall = options_.firewall_control;
      }
      const auto service = [](const std::string &type, const std::string &name) {
        return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + name +
               "</serviceId><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" + name + "</eventSubURL><SCPDURL>/" + name +
               ".xml</SCPDURL></service>";
      };
      return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor>"
             "</specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
             "<friendlyName>scripted gateway</friendlyName><UDN>uuid:5c3a0a9e-0000-4000-8000-000000000001</UDN><serviceList>" +
             service("Layer3Forwarding:1", "L3Forwarding1") +
             "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
             "<UDN>uuid:5c3a0a9e-0000-4000-8000-000000000002</UDN><serviceList>" +
             service("WANCommonInterfaceConfig:1", "WANCommonIFC1") +
             "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
             "<UDN>uuid:5c3a0a9e-0000-4000-8000-000000000003</UDN><serviceList>" +
             service("WANIPConnection:1", "WANIPConn1") + (firewall ? service("WANIPv6FirewallControl:1", "WANIPv6Firewall1") : "") +
             "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
    }

    // One request on the connection (bounded reads), one answer.
    void serve_http(int client, bool ipv6) {
      timeval limit {5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[4096];
      std::size_t body_at = std::string::npos;
      std::size_t wanted = 0;
      while (request.size() < 65536) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
        if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          std::smatch m;
          static const std::regex length {R"(\r\nContent-Length:\s*(\d+))", std::regex::icase};
          const auto head = request.substr(0, body_at);
          wanted = std::regex_search(head, m, length) ? std::stoul(m[1]) : 0;
        }
        if (body_at != std::string::npos && request.size() >= body_at + wanted) {
          break;
        }
      }
      if (body_at == std::string::npos) {
        return;
      }
      std::string status = "200 OK";
      std::string body;
      if (request.rfind("GET ", 0) == 0) {
        body = description();
      } else {
        std::smatch m;
        static const std::regex soap_action {R"(\r\nSOAPAction:\s*"?([^#"\r]*)#(\w+))", std::regex::icase};
        const auto head = request.substr(0, body_at);
        if (!std::regex_search(head, m, soap_action)) {
          return;
        }
        const std::string service = m[1];
        igd_call_t call;
        call.action = m[2];
        call.ipv6 = ipv6;
        static const std::regex argument {R"(<(\w+)>([^<]*)</\1>)"};
        const auto payload = request.substr(body_at);
        for (auto it = std::sregex_iterator {payload.begin(), payload.end(), argument}; it != std::sregex_iterator {}; ++it) {
          call.args[(*it)[1]] = (*it)[2];
        }
        script_t script;
        {
          std::lock_guard lock {mutex_};
          calls_.push_back(call);
          script = script_;
        }
        const auto reply = script ? script(call) : igd_reply_t {401, {}};
        body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
        if (reply.error == 0) {
          body += "<u:" + call.action + "Response xmlns:u=\"" + service + "\">";
          for (const auto &[name, value] : reply.out) {
            body += "<" + name + ">" + value + "</" + name + ">";
          }
          body += "</u:" + call.action + "Response>";
        } else {
          status = "500 Internal Server Error";
          body += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                  "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                  std::to_string(reply.error) + "</errorCode><errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault>";
        }
        body += "</s:Body></s:Envelope>\r\n";
      }
      const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      for (std::size_t sent = 0; sent < response.size();) {
        const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
    }

    igd_options_t options_;
    std::thread thread_;
    std::atomic<bool> stopping_ {false};
    std::mutex mutex_;  // guards the fields below and options_.firewall_control
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::string error_;
    script_t script_;
    std::vector<igd_call_t> calls_;
    int searches6_ = 0;
  };

}  // namespace integration_test
