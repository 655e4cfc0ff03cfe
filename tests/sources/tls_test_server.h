// A small HTTPS server on 127.0.0.1 for the feed tests, with its own test
// certificate authority made at run time (nothing is committed).
//
// TestPki makes a CA and a server certificate for 127.0.0.1 signed by it and
// writes the CA certificate to a PEM file the client is told to trust.
// TlsTestServer answers each request with what its handler returns, on a
// thread per connection; a reply may also hang until the server stops, to
// exercise read time-outs. SilentServer listens and never accepts: the
// kernel completes the TCP handshake, nothing ever answers.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Owns a fresh directory for as long as the object lives; anything a test puts below it is removed
// with it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the six X characters in place, so the template must be a writable
    // string, and templ holds the real name afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing. Owner rights on the directory
    // come back first, since remove_all() could not empty a directory that a test had made
    // read-only.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode writes the bytes unchanged. The temporary stream closes at the end of the statement,
// so the text is in the file on return.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TestPki {
 public:
  explicit TestPki(const std::filesystem::path& dir, const std::string& name = "Corvane Test CA") {
    ca_key_ = EVP_EC_gen("P-256");
    // A null issuer together with the CA's own key makes this certificate self-signed. It must
    // exist before the server certificate, which takes its issuer name and signature from it.
    ca_cert_ = make_cert(name, ca_key_, nullptr, ca_key_, true);
    server_key_ = EVP_EC_gen("P-256");
    server_cert_ = make_cert("127.0.0.1", server_key_, ca_cert_, ca_key_, false);
    ca_file_ = dir / (name + ".pem");
    FILE* f = fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca_cert_);
    fclose(f);
  }
  ~TestPki() {
    X509_free(server_cert_);
    X509_free(ca_cert_);
    EVP_PKEY_free(server_key_);
    EVP_PKEY_free(ca_key_);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  // The context tells OpenSSL which certificates the "hash" and "keyid" values are worked out
  // from; without an issuer the certificate stands in for its own.
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext() stores a copy, so the extension made here is still ours to free; -1 appends
    // it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // Returns a certificate that the caller must free. Key and names are set before the extensions,
  // because the key identifiers derive from them, and the signature comes last because it covers
  // everything before it.
  static X509* make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    // Shared by all TestPki objects in the process, so certificates of two authorities never get
    // the same serial number either.
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    add_ext(cert, issuer, NID_subject_key_identifier, "hash");
    if (is_ca) {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      // Copied from the issuer's subject key identifier, so the CA certificate must already carry
      // one; "always" makes its absence an error.
      add_ext(cert, issuer, NID_authority_key_identifier, "keyid:always");
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert, issuer, NID_key_usage, "critical,digitalSignature");
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
      // Clients connect by address, and host checks compare an address with the IP entries, not
      // with DNS names.
      add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::filesystem::path ca_file_;
};

// Leaves the port at zero, so the kernel picks a free one and servers running side by side do not
// collide. getsockname() reads the choice back. The caller owns the returned descriptor.
inline int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Untouched defaults give a 200 with an empty JSON-typed body. When hang is set, serve() ignores
// the other fields.
struct Reply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::string location = {};  // a Location header when not empty
  bool hang = false;     // accept the request, then never answer
};

struct SeenRequest {
  std::string path;
  std::string user_agent;
};

class TlsTestServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;

  TlsTestServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, pki.server_cert());
    SSL_CTX_use_PrivateKey(ctx_, pki.server_key());
    listen_fd_ = listen_loopback(&port_);
    // Started last, because the accept thread uses the context and the listening socket at once.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TlsTestServer() {
    {
      // Set under the mutex, so a hanging serve() cannot test the flag, miss the notification and
      // then sleep for good.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    // Only the accept thread adds to connections_, so once it has ended the list can be walked
    // without the lock. Holding mu_ while joining would deadlock, as serve() takes it.
    accept_thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path = "/corvane/specs.json") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // Applies to requests that have not yet taken their copy of the handler; one already being
  // answered keeps the old handler.
  void set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for this loop to notice stopping_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Bounds each read to five seconds, so a client that connects and stays quiet cannot hold up
    // the join in the destructor.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Stops at the blank line that ends the headers; a request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t sp1 = request.find(' ');
      // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, which gives "/a". Without any space both are
      // npos and the path stays empty.
      const size_t sp2 = request.find(' ', sp1 + 1);
      SeenRequest seen;
      if (sp1 != std::string::npos && sp2 != std::string::npos) seen.path = request.substr(sp1 + 1, sp2 - sp1 - 1);
      if (size_t ua = request.find("\r\nUser-Agent: "); ua != std::string::npos) {
        // 14 is the length of the searched text: two for the line break, twelve for the header
        // name, colon and space.
        const size_t start = ua + 14;
        seen.user_agent = request.substr(start, request.find("\r\n", start) - start);
      }
      Handler handler;
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // requests(). The handler is copied here and called without the lock.
        seen_.push_back(seen);
        handler = handler_;
      }
      const Reply reply = handler(seen.path);
      if (reply.hang) {
        std::unique_lock lock(mu_);
        // Waiting releases mu_ and keeps the connection open; the predicate also covers a stop
        // that came before the wait.
        stop_cv_.wait(lock, [&] { return stopping_; });
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nContent-Type: " +
                          reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                          "\r\nConnection: close\r\n";
        if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
        out += "\r\n" + reply.body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
    // SSL_free() leaves a descriptor given through SSL_set_fd() open, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  // Guards stopping_, handler_, seen_ and, while the accept thread runs, connections_.
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> connections_;
  std::thread accept_thread_;
};

class SilentServer {
 public:
  SilentServer() { fd_ = listen_loopback(&port_); }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/corvane/specs.json"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace corvane::testing
