#include "fake_grpc.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "org/signal/chat/account.grpc.pb.h"

namespace brimsel::fakeservice {

namespace account = org::signal::chat::account;

struct FakeGRPCService::Impl final : account::AccountsAnonymous::Service {
  mutable std::mutex mu;
  // Keyed by username hash; the value is the identity type and the UUID bytes that setAccount
  // stored.
  std::map<Bytes, std::pair<int, Bytes>> accounts;
  // Nonzero makes every lookup fail with this status code, whatever the account table holds.
  int failCode = 0;
  std::string failMessage;
  std::vector<Call> seen;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status LookupUsernameHash(grpc::ServerContext* ctx, const account::LookupUsernameHashRequest* req,
                                  account::LookupUsernameHashResponse* resp) override {
    Call call;
    call.method = "/org.signal.chat.account.AccountsAnonymous/LookupUsernameHash";
    // Metadata keys and values are views into the context, so they are copied into owned strings;
    // the multimap keeps repeated keys.
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    call.usernameHash.assign(req->username_hash().begin(), req->username_hash().end());
    // The call is recorded before the failure check, so calls() also lists lookups that failed.
    std::lock_guard lock(mu);
    seen.push_back(call);
    if (failCode != 0) return grpc::Status(static_cast<grpc::StatusCode>(failCode), failMessage);
    auto it = accounts.find(call.usernameHash);
    if (it == accounts.end()) {
      // Selecting the not_found case is the whole answer for a hash with no account.
      resp->mutable_not_found();
    } else {
      auto* id = resp->mutable_service_identifier();
      id->set_identity_type(static_cast<org::signal::chat::common::IdentityType>(it->second.first));
      id->set_uuid(std::string(it->second.second.begin(), it->second.second.end()));
    }
    return grpc::Status::OK;
  }
};

// Accepts TLS of one version on 127.0.0.1, offers "h2", and relays the bytes of each connection
// to a plain TCP port: one thread per connection.
class FakeGRPCService::Relay {
 public:
  Relay(const TestCertificate& cert, int tlsVersion, int backendPort) : backendPort_(backendPort) {
    // Equal minimum and maximum pin the handshake to the one version given; for example,
    // TLS1_2_VERSION refuses a client that offers only TLS 1.3.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, tlsVersion);
    SSL_CTX_set_max_proto_version(ctx_, tlsVersion);
    // The PEM text is read from memory; the SSL_CTX takes its own references, so the local
    // certificate, key and BIOs are freed right after.
    BIO* certBio = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x509);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    SSL_CTX_set_alpn_select_cb(ctx_, selectH2, nullptr);

    // Port 0 lets the kernel choose; getsockname then reads back the port it picked.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Each accepted fd is recorded in clients_ so the destructor can shut it down, and gets its
    // own relay thread. The loop ends when accept fails, which the destructor causes by shutting
    // the listener down.
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        conns_.emplace_back([this, c] { relay(c); });
      }
    });
  }

  // Order matters: the acceptor is joined first so clients_ and conns_ stop growing. Shutting each
  // client socket then wakes its pump from poll or read, the relay threads are joined, and only
  // then are the fds closed and the context freed.
  ~Relay() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : clients_) ::close(c);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

 private:
  // ALPN callback that accepts only "h2"; a client that does not offer it gets a fatal alert and
  // the handshake fails. The list is in wire format: a length byte, then the name.
  static int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned int inlen, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  // Runs on its own thread. A failed handshake or connect just ends the relay; the client fd stays
  // open until the destructor closes it.
  void relay(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    int b = -1;
    if (SSL_accept(ssl) == 1) {
      b = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(backendPort_));
      if (::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(ssl, c, b);
    }
    SSL_free(ssl);
    if (b >= 0) ::close(b);
  }

  // Copies both ways until either side ends. The TLS side is non-blocking, so that a record that
  // holds no data never keeps the other direction waiting.
  static void pump(SSL* ssl, int c, int b) {
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    char buf[16384];
    for (;;) {
      // Bytes already decrypted inside the SSL object do not show up on the socket, so poll is
      // skipped while SSL_pending reports some; otherwise they would wait for more network data.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return;
        if (fds[1].revents) {
          const ssize_t n = ::read(b, buf, sizeof buf);
          // A backend EOF or error, or a failed TLS write, ends the whole connection.
          if (n <= 0 || !writeAll(ssl, c, buf, static_cast<int>(n))) return;
        }
        if (!fds[0].revents) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // WANT_READ on the non-blocking socket means a partial record, or one that carried no
        // application data, so the loop goes back to poll.
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      // The backend socket is blocking; writing repeats until all n bytes are out.
      for (int done = 0; done < n;) {
        const ssize_t w = ::write(b, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) return;
        done += static_cast<int>(w);
      }
    }
  }

  // On WANT_WRITE it waits for the socket to become writable, then retries with the same buffer
  // and length, as OpenSSL requires for a retried SSL_write.
  static bool writeAll(SSL* ssl, int c, const char* data, int n) {
    for (;;) {
      const int w = SSL_write(ssl, data, n);
      if (w > 0) return true;
      if (SSL_get_error(ssl, w) != SSL_ERROR_WANT_WRITE) return false;
      pollfd fd{c, POLLOUT, 0};
      if (::poll(&fd, 1, -1) < 0) return false;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int backendPort_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// A tlsVersion of 0 gives the gRPC server TLS with the test certificate. Any other value makes the
// server plaintext and puts the Relay in front of it, built after BuildAndStart so that
// impl_->port is known.
FakeGRPCService::FakeGRPCService(const TestCertificate& cert, int tlsVersion) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  if (tlsVersion == 0) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &impl_->port);
  } else {
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  }
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (tlsVersion != 0) relay_ = std::make_unique<Relay>(cert, tlsVersion, impl_->port);
}

FakeGRPCService::~FakeGRPCService() {
  // The relay goes first so no relayed connection is still feeding the server while it shuts down;
  // Shutdown gives calls in flight two seconds before cancelling them.
  relay_.reset();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
}

// When a relay exists, clients get its port and never the plaintext gRPC port.
uint16_t FakeGRPCService::port() const { return static_cast<uint16_t>(relay_ ? relay_->port() : impl_->port); }

std::string FakeGRPCService::host() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeGRPCService::setAccount(Bytes usernameHash, int identityType, Bytes uuid) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier entry for the same hash.
  impl_->accounts[std::move(usernameHash)] = {identityType, std::move(uuid)};
}

void FakeGRPCService::failWith(int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->failCode = code;
  impl_->failMessage = std::move(message);
}

std::vector<FakeGRPCService::Call> FakeGRPCService::calls() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, so the caller can inspect it while lookups go on.
  return impl_->seen;
}

}  // namespace brimsel::fakeservice
