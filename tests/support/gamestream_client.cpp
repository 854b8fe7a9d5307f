// The test GameStream client: sockets, TLS, HTTP framing and a small XML
// reader, all written against the wire form.
#include "support/gamestream_client.h"
#include "support/test_keys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>

namespace test_support {

  namespace {

    using clock = std::chrono::steady_clock;

    std::string bio_text(BIO *bio) {
      char *data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
    }

    bool ci_equal(std::string_view a, std::string_view b) {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
          return false;
        }
      }
      return true;
    }

    void ignore_sigpipe() {
      // A server that refuses a client closes while the client may still be
      // writing; that must be an error return, not the end of the test run.
      static std::once_flag once;
      std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
      });
    }

    // ---- XML reader ----

    class xml_reader_t {
    public:
      explicit xml_reader_t(std::string_view text): text_ {text} {}

      xml_document_t read() {
        xml_document_t doc;
        if (!text_.starts_with("<?xml")) {
          return fail(doc, "no XML declaration");
        }
        auto end = text_.find("?>");
        if (end == std::string_view::npos) {
          return fail(doc, "unterminated declaration");
        }
        doc.declaration = std::string {text_.substr(5, end - 5)};
        pos_ = end + 2;
        skip_blanks();
        if (!element(doc.root, 0)) {
          return fail(doc, error_);
        }
        skip_blanks();
        if (pos_ != text_.size()) {
          return fail(doc, "text after the root element");
        }
        doc.ok = true;
        return doc;
      }

    private:
      xml_document_t fail(xml_document_t &doc, const std::string &why) {
        doc.ok = false;
        doc.error = why + " at " + std::to_string(pos_);
        return doc;
      }

      void skip_blanks() {
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_])) {
          ++pos_;
        }
      }

      bool name(std::string &out) {
        auto start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || std::strchr("_-.:", text_[pos_]))) {
          ++pos_;
        }
        out = std::string {text_.substr(start, pos_ - start)};
        return !out.empty();
      }

      bool decode(std::string_view raw, std::string &out) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] != '&') {
            out += raw[i];
            continue;
          }
          auto semi = raw.find(';', i);
          if (semi == std::string_view::npos) {
            error_ = "unterminated entity";
            return false;
          }
          auto entity = raw.substr(i + 1, semi - i - 1);
          if (entity == "lt") {
            out += '<';
          } else if (entity == "gt") {
            out += '>';
          } else if (entity == "amp") {
            out += '&';
          } else if (entity == "quot") {
            out += '"';
          } else if (entity == "apos") {
            out += '\'';
          } else if (entity.starts_with("#x")) {
            out += static_cast<char>(std::stoul(std::string {entity.substr(2)}, nullptr, 16));
          } else if (entity.starts_with("#")) {
            out += static_cast<char>(std::stoul(std::string {entity.substr(1)}));
          } else {
            error_ = "unknown entity";
            return false;
          }
          i = semi;
        }
        return true;
      }

      bool element(xml_element_t &out, int depth) {
        if (depth > 64 || pos_ >= text_.size() || text_[pos_] != '<') {
          error_ = "expected an element";
          return false;
        }
        ++pos_;
        if (!name(out.name)) {
          error_ = "element without name";
          return false;
        }
        for (int rounds = 0; rounds < 10000; ++rounds) {
          skip_blanks();
          if (text_.substr(pos_).starts_with("/>")) {
            pos_ += 2;
            out.empty_tag = true;
            return true;
          }
          if (pos_ < text_.size() && text_[pos_] == '>') {
            ++pos_;
            break;
          }
          std::string attribute;
          if (!name(attribute) || pos_ + 1 >= text_.size() || text_[pos_] != '=' || (text_[pos_ + 1] != '"' && text_[pos_ + 1] != '\'')) {
            error_ = "bad attribute";
            return false;
          }
          const char quote = text_[pos_ + 1];
          auto close = text_.find(quote, pos_ + 2);
          if (close == std::string_view::npos) {
            error_ = "unterminated attribute";
            return false;
          }
          std::string value;
          if (!decode(text_.substr(pos_ + 2, close - pos_ - 2), value)) {
            return false;
          }
          out.attributes.emplace_back(std::move(attribute), std::move(value));
          pos_ = close + 1;
        }
        for (int rounds = 0; rounds < 100000; ++rounds) {
          auto lt = text_.find('<', pos_);
          if (lt == std::string_view::npos) {
            error_ = "unterminated element";
            return false;
          }
          if (!decode(text_.substr(pos_, lt - pos_), out.text)) {
            return false;
          }
          pos_ = lt;
          if (text_.substr(pos_).starts_with("</")) {
            pos_ += 2;
            std::string end_name;
            if (!name(end_name) || end_name != out.name || pos_ >= text_.size() || text_[pos_] != '>') {
              error_ = "mismatched end tag";
              return false;
            }
            ++pos_;
            return true;
          }
          out.children.emplace_back();
          if (!element(out.children.back(), depth + 1)) {
            return false;
          }
        }
        error_ = "too many children";
        return false;
      }

      std::string_view text_;
      std::size_t pos_ = 0;
      std::string error_;
    };

  }  // namespace

  // ---- certificates ----

  std::string tls_identity_t::cert_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio {BIO_new(BIO_s_mem()), BIO_free};
    PEM_write_bio_X509(bio.get(), cert.get());
    return bio_text(bio.get());
  }

  std::string tls_identity_t::key_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio {BIO_new(BIO_s_mem()), BIO_free};
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio.get());
  }

  std::string tls_identity_t::der() const {
    unsigned char *der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
  }

  tls_identity_t make_tls_identity(const identity_options_t &options) {
    tls_identity_t id;
    if (options.key_of) {
      id.key = options.key_of->key;
    } else {
      id.key.reset(next_test_key(), EVP_PKEY_free);
    }
    id.cert.reset(X509_new(), X509_free);
    X509 *x = id.cert.get();
    X509_set_version(x, 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial {BN_new(), BN_free};
    BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x));
    X509_gmtime_adj(X509_getm_notBefore(x), options.not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), options.not_after_days * 86400L);
    X509_set_pubkey(x, id.key.get());
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(options.common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, options.issuer ? X509_get_subject_name(options.issuer->cert.get()) : name);
    if (options.ca) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
      if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(x, options.issuer ? options.issuer->key.get() : id.key.get(), EVP_sha256());
    return id;
  }

  void write_identity_files(const tls_identity_t &identity, const std::string &cert_path, const std::string &key_path) {
    for (const auto &[path, text] : {std::pair {cert_path, identity.cert_pem()}, std::pair {key_path, identity.key_pem()}}) {
      std::ofstream out {path, std::ios::binary | std::ios::trunc};
      out << text;
      out.close();
      ::chmod(path.c_str(), 0600);
    }
  }

  // ---- HTTP ----

  std::optional<std::string> http_reply_t::header(std::string_view name) const {
    for (const auto &[field, value] : headers) {
      if (ci_equal(field, name)) {
        return value;
      }
    }
    return std::nullopt;
  }

  std::string make_query(const fields_t &params) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string_view text) {
      std::string out;
      for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-_.~", c)) {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      return out;
    };
    std::string query;
    for (const auto &[name, value] : params) {
      if (!query.empty()) {
        query += '&';
      }
      query += encode(name) + '=' + encode(value);
    }
    return query;
  }

  namespace {
    // A signal caught by this process (SIGCHLD from a child some in-process
    // server ran, say) interrupts a blocking call on a socket with a time-out
    // set, with SA_RESTART or not; OpenSSL then asks for the call again.
    bool interrupted(SSL *ssl, long result) {
      if (ssl) {
        const int e = SSL_get_error(ssl, static_cast<int>(result));
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || (e == SSL_ERROR_SYSCALL && errno == EINTR);
      }
      return result < 0 && errno == EINTR;
    }
  }  // namespace

  gamestream_connection_t::gamestream_connection_t(std::uint16_t port, bool tls, const tls_identity_t *identity, const std::string &host,
                                                   const std::string &source):
      tls_ {tls} {
    ignore_sigpipe();
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    timeval tv {static_cast<time_t>(client_wait_limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // One address text as a socket address of the connection's family.
    auto socket_address = [&](const std::string &text, std::uint16_t to_port, sockaddr_storage &out) -> socklen_t {
      out = {};
      if (v6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(out);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(to_port);
        return ::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1 ? sizeof(in6) : 0;
      }
      auto &in4 = reinterpret_cast<sockaddr_in &>(out);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(to_port);
      return ::inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1 ? sizeof(in4) : 0;
    };
    sockaddr_storage from {};
    if (!source.empty()) {
      // Any address of a /64 the namespace routes to its loopback, none of
      // them on an interface.
      const int on = 1;
      if (v6) {
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
      }
      const auto size = socket_address(source, 0, from);
      if (size == 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&from), size) != 0) {
        error_ = "bind to " + source + ": " + std::strerror(errno);
        return;
      }
    }
    sockaddr_storage addr {};
    const auto addr_size = socket_address(host, port, addr);
    if (addr_size == 0) {
      error_ = "not an address: " + host;
      return;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), addr_size) != 0) {
      // An interrupted connect goes on in the background: wait for its end.
      int failure = errno;
      if (failure == EINTR) {
        pollfd p {fd_, POLLOUT, 0};
        for (int rounds = 0; rounds < 100 && ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds {client_wait_limit}.count())) < 0 && errno == EINTR;
             ++rounds) {
        }
        socklen_t length = sizeof(failure);
        if (!(p.revents & POLLOUT) || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
          failure = ETIMEDOUT;
        }
      }
      if (failure != 0) {
        error_ = std::string {"connect: "} + std::strerror(failure);
        return;
      }
    }
    sockaddr_storage local {};
    socklen_t size = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size);
    local_port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(local).sin6_port : reinterpret_cast<sockaddr_in &>(local).sin_port);
    if (!tls) {
      connected_ = true;
      return;
    }
    ctx_.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    if (identity) {
      SSL_CTX_use_certificate(ctx_.get(), identity->cert.get());
      SSL_CTX_use_PrivateKey(ctx_.get(), identity->key.get());
    }
    ssl_.reset(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl_.get(), fd_);
    int shaken = SSL_connect(ssl_.get());
    for (int rounds = 0; rounds < 100 && shaken != 1 && interrupted(ssl_.get(), shaken); ++rounds) {
      ERR_clear_error();
      shaken = SSL_connect(ssl_.get());
    }
    if (shaken != 1) {
      error_ = "TLS handshake failed";
      ERR_clear_error();
      return;
    }
    connected_ = true;
  }

  gamestream_connection_t::~gamestream_connection_t() {
    ssl_.reset();
    ctx_.reset();
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool gamestream_connection_t::send_bytes(std::string_view bytes) {
    for (int rounds = 0; rounds < 100000 && !bytes.empty(); ++rounds) {
      long n = tls_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        const bool again = interrupted(ssl_.get(), n);
        ERR_clear_error();
        if (again) {
          continue;
        }
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
  }

  bool gamestream_connection_t::read_some(std::string &out, std::chrono::milliseconds limit) {
    if (eof_ || fd_ < 0) {
      return false;
    }
    char buf[16384];
    if (!tls_ || SSL_pending(ssl_.get()) == 0) {
      pollfd p {fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (ready < 0 && errno == EINTR) {
        return true;  // nothing read; the caller's deadline decides
      }
      if (ready <= 0) {
        return false;
      }
    }
    long n = tls_ ? SSL_read(ssl_.get(), buf, sizeof(buf)) : ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      const bool again = n < 0 && interrupted(ssl_.get(), n);
      ERR_clear_error();
      if (again) {
        return true;
      }
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  http_reply_t gamestream_connection_t::read_reply() {
    http_reply_t reply;
    std::string &buffer = pending_;
    const auto deadline = clock::now() + reply_limit_;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    };
    std::size_t head_end = std::string::npos;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos || left().count() <= 0 || !read_some(buffer, left())) {
        break;
      }
    }
    if (head_end == std::string::npos) {
      reply.raw = std::move(buffer);
      buffer.clear();
      return reply;
    }
    const std::string head = buffer.substr(0, head_end);
    auto line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) {
      reply.raw = std::move(buffer);
      buffer.clear();
      return reply;
    }
    reply.status = std::stoi(status_line.substr(9, 3));
    reply.reason = status_line.size() > 13 ? status_line.substr(13) : std::string {};
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      auto next = head.find("\r\n", pos + 2);
      auto line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(": ");
      if (colon != std::string::npos) {
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      pos = next;
    }
    reply.received = true;
    std::size_t body_start = head_end + 4;
    if (auto length = reply.header("Content-Length")) {
      const std::size_t size = std::stoul(*length);
      for (int rounds = 0; rounds < 100000 && buffer.size() < body_start + size && left().count() > 0; ++rounds) {
        if (!read_some(buffer, left())) {
          break;
        }
      }
      reply.body = buffer.substr(body_start, size);
      reply.raw = buffer.substr(0, body_start + reply.body.size());
      buffer.erase(0, reply.raw.size());
    } else {
      // The body ends with the connection.
      for (int rounds = 0; rounds < 100000 && left().count() > 0; ++rounds) {
        if (!read_some(buffer, left())) {
          break;
        }
      }
      reply.body = buffer.substr(body_start);
      reply.raw = std::move(buffer);
      buffer.clear();
    }
    return reply;
  }

  http_reply_t gamestream_connection_t::request(std::string_view method, std::string_view target, std::string_view body,
                                                const fields_t &headers) {
    std::string out {method};
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto &[name, value] : headers) {
      out += name + ": " + value + "\r\n";
    }
    if (!body.empty() || method == "POST") {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    out += body;
    // A refused client gets its reply without the request being read: read
    // even when the write failed.
    send_bytes(out);
    return read_reply();
  }

  http_reply_t gamestream_connection_t::get(std::string_view path, const fields_t &query) {
    std::string target {path};
    if (!query.empty()) {
      target += '?' + make_query(query);
    }
    return request("GET", target);
  }

  bool gamestream_connection_t::closed_by_peer(std::chrono::milliseconds limit, std::string *extra) {
    const auto deadline = clock::now() + limit;
    std::string ignored;
    std::string &out = extra ? *extra : ignored;
    if (!pending_.empty()) {
      out += pending_;
      pending_.clear();
    }
    for (int rounds = 0; rounds < 100000; ++rounds) {
      if (eof_) {
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        return false;
      }
      read_some(out, left);
    }
    return eof_;
  }

  http_reply_t gamestream_get(std::uint16_t port, bool tls, const tls_identity_t *identity, std::string_view path, const fields_t &query,
                              const std::string &source, std::chrono::milliseconds reply_limit) {
    gamestream_connection_t connection {port, tls, identity, source.find(':') == std::string::npos ? "127.0.0.1" : "::1", source};
    connection.set_reply_limit(reply_limit);
    if (!connection.connected()) {
      return {};
    }
    return connection.get(path, query);
  }

  // ---- XML ----

  const std::string *xml_element_t::attribute(std::string_view attribute_name) const {
    for (const auto &[key, value] : attributes) {
      if (key == attribute_name) {
        return &value;
      }
    }
    return nullptr;
  }

  const xml_element_t *xml_element_t::child(std::string_view child_name) const {
    for (const auto &element : children) {
      if (element.name == child_name) {
        return &element;
      }
    }
    return nullptr;
  }

  xml_document_t parse_xml(std::string_view text) {
    return xml_reader_t {text}.read();
  }

}  // namespace test_support
