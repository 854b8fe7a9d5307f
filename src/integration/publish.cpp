// mDNS publishing: the Avahi client, its entry group and the poll thread.
#include "integration/publish.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/logging.h"
#include "foundation/net.h"
#include "platform/linux/services.h"

namespace platf::publish {

  namespace {
    constexpr const char *service_type = "_nvstream._tcp";

    // The bound of the system bus's first answer: Avahi's client waits for
    // it without one.
    constexpr std::chrono::milliseconds bus_setup_bound {3000};

    // The unix socket of the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
    // standard one); empty for addresses only libdbus knows. `abstract`
    // tells an abstract name.
    std::string system_bus_socket(bool &abstract) {
      abstract = false;
      const char *given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
      if (!given || !*given) {
        return "/run/dbus/system_bus_socket";
      }
      std::string_view address {given};
      address = address.substr(0, address.find(';'));
      if (!address.starts_with("unix:")) {
        return {};
      }
      address.remove_prefix(5);
      for (std::string_view entry; !address.empty();) {
        const auto comma = address.find(',');
        entry = address.substr(0, comma);
        address = comma == std::string_view::npos ? std::string_view {} : address.substr(comma + 1);
        for (const std::string_view key : {"path=", "abstract="}) {
          if (!entry.starts_with(key)) {
            continue;
          }
          abstract = key == "abstract=";
          std::string value;
          entry.remove_prefix(key.size());
          for (std::size_t i = 0; i < entry.size(); ++i) {
            if (entry[i] == '%' && i + 2 < entry.size()) {
              value += static_cast<char>(std::strtol(std::string {entry.substr(i + 1, 2)}.c_str(), nullptr, 16));
              i += 2;
            } else {
              value += entry[i];
            }
          }
          return value;
        }
      }
      return {};
    }

    // False only when the system bus accepted a connection and said nothing
    // to the start of an authentication within the bound.
    bool system_bus_answers() {
      bool abstract = false;
      const auto path = system_bus_socket(abstract);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      const std::size_t offset = abstract ? 1 : 0;
      if (path.empty() || path.size() + offset >= sizeof address.sun_path) {
        return true;
      }
      std::memcpy(address.sun_path + offset, path.data(), path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        return true;
      }
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
      bool answered = true;  // absent or refused: Avahi's client says why
      if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
        // A NUL byte, then an authentication any bus answers, if only with a refusal.
        const std::string request = std::string {'\0'} + "AUTH\r\n";
        answered = false;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
          const auto deadline = std::chrono::steady_clock::now() + bus_setup_bound;
          pollfd p {fd, POLLIN, 0};
          for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            const int rc = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
            if (rc < 0 && errno == EINTR) {
              continue;
            }
            answered = rc > 0;
            break;
          }
        }
      }
      ::close(fd);
      return answered;
    }

    // Avahi's entry points, resolved once from the two libraries (the
    // handles stay open for the life of the process).
    bool common_resolved = false;
    bool client_resolved = false;
    decltype(&::avahi_alternative_service_name) alternative_service_name = nullptr;
    decltype(&::avahi_free) free_ = nullptr;
    decltype(&::avahi_strdup) strdup_ = nullptr;
    decltype(&::avahi_strerror) strerror_ = nullptr;
    decltype(&::avahi_simple_poll_get) simple_poll_get = nullptr;
    decltype(&::avahi_simple_poll_loop) simple_poll_loop = nullptr;
    decltype(&::avahi_simple_poll_quit) simple_poll_quit = nullptr;
    decltype(&::avahi_simple_poll_new) simple_poll_new = nullptr;
    decltype(&::avahi_simple_poll_free) simple_poll_free = nullptr;
    decltype(&::avahi_client_new) client_new = nullptr;
    decltype(&::avahi_client_free) client_free = nullptr;
    decltype(&::avahi_entry_group_get_client) entry_group_get_client = nullptr;
    decltype(&::avahi_entry_group_new) entry_group_new = nullptr;
    decltype(&::avahi_entry_group_add_service) entry_group_add_service = nullptr;
    decltype(&::avahi_entry_group_is_empty) entry_group_is_empty = nullptr;
    decltype(&::avahi_entry_group_reset) entry_group_reset = nullptr;
    decltype(&::avahi_entry_group_commit) entry_group_commit = nullptr;
    decltype(&::avahi_client_errno) client_errno = nullptr;

    // From the poll thread's start on, only the poll thread touches these
    // (shutdown only asks its loop to quit).
    AvahiSimplePoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;  // owned by the client
    char *name = nullptr;

    // Released at process exit, after every poll thread was joined.
    struct release_at_exit_t {
      ~release_at_exit_t() {
        if (name) {
          free_(name);
        }
        if (client) {
          client_free(client);
        }
        if (poll) {
          simple_poll_free(poll);
        }
      }
    } release_at_exit;

    bool load_common() {
      if (common_resolved) {
        return true;
      }
      void *handle = platf::open_first_library({"libavahi-common.so.3", "libavahi-common.so"});
      if (!handle) {
        return false;
      }
      const std::vector<std::pair<const char *, apiproc *>> symbols {
        {"avahi_alternative_service_name", slot(&alternative_service_name)},
        {"avahi_free", slot(&free_)},
        {"avahi_strdup", slot(&strdup_)},
        {"avahi_strerror", slot(&strerror_)},
        {"avahi_simple_poll_get", slot(&simple_poll_get)},
        {"avahi_simple_poll_loop", slot(&simple_poll_loop)},
        {"avahi_simple_poll_quit", slot(&simple_poll_quit)},
        {"avahi_simple_poll_new", slot(&simple_poll_new)},
        {"avahi_simple_poll_free", slot(&simple_poll_free)},
      };
      common_resolved = platf::load_symbols(handle, symbols) == 0;
      return common_resolved;
    }

    bool load_client() {
      if (client_resolved) {
        return true;
      }
      void *handle = platf::open_first_library({"libavahi-client.so.3", "libavahi-client.so"});
      if (!handle) {
        return false;
      }
      const std::vector<std::pair<const char *, apiproc *>> symbols {
        {"avahi_client_new", slot(&client_new)},
        {"avahi_client_free", slot(&client_free)},
        {"avahi_entry_group_get_client", slot(&entry_group_get_client)},
        {"avahi_entry_group_new", slot(&entry_group_new)},
        {"avahi_entry_group_add_service", slot(&entry_group_add_service)},
        {"avahi_entry_group_is_empty", slot(&entry_group_is_empty)},
        {"avahi_entry_group_reset", slot(&entry_group_reset)},
        {"avahi_entry_group_commit", slot(&entry_group_commit)},
        {"avahi_client_errno", slot(&client_errno)},
      };
      client_resolved = platf::load_symbols(handle, symbols) == 0;
      return client_resolved;
    }

    void quit_loop() {
      if (poll) {
        simple_poll_quit(poll);
      }
    }

    void rename_service() {
      char *next = alternative_service_name(name);
      free_(name);
      name = next;
    }

    void on_entry_group_state(AvahiEntryGroup *g, AvahiEntryGroupState state, void *);

    void add_service(AvahiClient *c) {
      while (true) {
        if (!group) {
          group = entry_group_new(c, on_entry_group_state, nullptr);
          if (!group) {
            QM_LOG(error) << "avahi::entry_group_new() failed: " << strerror_(client_errno(c));
            quit_loop();
            return;
          }
        }
        if (!entry_group_is_empty(group)) {
          return;
        }
        QM_LOG(info) << "Adding avahi service " << name;
        const int result = entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name,
                                                   service_type, nullptr, nullptr, net::map_port(net::port_http), nullptr);
        if (result == AVAHI_ERR_COLLISION) {
          rename_service();
          QM_LOG(info) << "Service name collision, renaming service to " << name;
          entry_group_reset(group);
          continue;
        }
        if (result < 0) {
          QM_LOG(error) << "Failed to add " << service_type << " service: " << strerror_(result);
          quit_loop();
          return;
        }
        if (const int committed = entry_group_commit(group); committed < 0) {
          QM_LOG(error) << "Failed to commit entry group: " << strerror_(committed);
          quit_loop();
        }
        return;
      }
    }

    void on_entry_group_state(AvahiEntryGroup *g, AvahiEntryGroupState state, void *) {
      group = g;
      switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
          QM_LOG(info) << "Avahi service " << name << " successfully established.";
          break;
        case AVAHI_ENTRY_GROUP_COLLISION:
          rename_service();
          QM_LOG(info) << "Avahi service name collision, renaming service to " << name;
          add_service(entry_group_get_client(g));
          break;
        case AVAHI_ENTRY_GROUP_FAILURE:
          QM_LOG(error) << "Avahi entry group failure: " << strerror_(client_errno(entry_group_get_client(g)));
          quit_loop();
          break;
        default:
          break;
      }
    }

    void on_client_state(AvahiClient *c, AvahiClientState state, void *) {
      switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
          add_service(c);
          break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
          if (group) {
            entry_group_reset(group);
          }
          break;
        case AVAHI_CLIENT_FAILURE:
          QM_LOG(error) << "Client failure: " << strerror_(client_errno(c));
          quit_loop();
          break;
        default:
          break;
      }
    }
  }  // namespace

  std::string service_name_for(std::string_view host_name) {
    std::string result {host_name.substr(0, 63)};
    std::size_t i = 0;
    for (; i < result.size(); ++i) {
      auto &c = result[i];
      if (c == ' ') {
        c = '-';
      }
      const auto byte = static_cast<unsigned char>(c);
      // ASCII only: the bytes of a UTF-8 sequence end the name here.
      const bool ascii_alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
      if (!ascii_alnum && c != '-') {
        break;
      }
    }
    result.resize(i);
    return result.empty() ? "Quillmere" : result;
  }

  deinit_t::~deinit_t() {
    if (simple_poll_quit && poll) {
      simple_poll_quit(poll);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::unique_ptr<platf::deinit_t> start() {
    if (!load_common() || !load_client()) {
      return nullptr;
    }
    if (!system_bus_answers()) {
      QM_LOG(error) << "The system bus accepted the connection but did not answer within " << bus_setup_bound.count() << " ms; going on without mDNS publishing";
      return nullptr;
    }
    // A fresh publication: whatever an earlier one left goes first.
    if (name) {
      free_(name);
      name = nullptr;
    }
    if (client) {
      client_free(client);
      client = nullptr;
      group = nullptr;
    }
    if (poll) {
      simple_poll_free(poll);
    }
    poll = simple_poll_new();
    if (!poll) {
      QM_LOG(error) << "Failed to create simple poll object.";
      return nullptr;
    }
    name = strdup_(service_name_for(platf::get_host_name()).c_str());

    int error = 0;
    // The callback may publish from inside this call, with the client it is
    // handed; the client is stored only afterwards.
    AvahiClient *created = client_new(simple_poll_get(poll), AvahiClientFlags(0), on_client_state, nullptr, &error);
    if (!created) {
      QM_LOG(error) << "Failed to create client: " << strerror_(error);
      return nullptr;
    }
    client = created;

    try {
      std::thread loop {[] {
        pthread_setname_np(pthread_self(), "publish::avahi");
        simple_poll_loop(poll);
      }};
      return std::make_unique<deinit_t>(std::move(loop));
    } catch (const std::system_error &e) {
      QM_LOG(error) << "Failed to start the Avahi poll thread: " << e.what();
      return nullptr;
    }
  }

}  // namespace platf::publish
