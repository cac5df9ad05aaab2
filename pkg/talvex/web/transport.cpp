#include "talvex/web/transport.h"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>

namespace talvex::web {

using brimsel::newError;

namespace {
// The interface version of the Signal protocol library the program is built against.
constexpr std::string_view kProtocolLibraryToken = "brimsel-native/v0.106.1";
}  // namespace

const std::string& UserAgent() {
  static const std::string ua = fmt::format("talvex/0.1.0 {} gcc/{}.{}.{}", kProtocolLibraryToken,
                                            __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  return ua;
}

struct Transport::ShareLocks {
  std::mutex mu[CURL_LOCK_DATA_LAST];
};

namespace {
// The connections' I/O threads and the tasks that hold them are never joined: at exit they may
// still be freeing TLS objects, so OpenSSL must not free its own state under them then. That must
// be said at OpenSSL's first initialisation in the process, hence also a static initialiser.
void keepOpenSSLAtExit() {
  static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kept;
}
[[maybe_unused]] const bool kOpenSSLKeptAtExit = (keepOpenSSLAtExit(), true);

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    keepOpenSSLAtExit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<std::mutex*>(userp)[data].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<std::mutex*>(userp)[data].unlock();
}
}  // namespace

Result<std::shared_ptr<Transport>> Transport::create(ServiceSettings settings, Limits limits) {
  std::shared_ptr<Transport> t(new Transport());
  auto tls = TLSConfig::create(settings.tlsRoots);
  if (!tls) return std::unexpected(tls.error());
  t->tls_ = std::move(*tls);
  t->settings_ = std::move(settings);
  t->limits_ = limits;
  if (!t->limits_.clock) t->limits_.clock = &brimsel::systemClock();

  if (t->tls_->hasRoots()) {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    if (auto err = t->tls_->configureContext(ctx->native_handle())) return std::unexpected(err);
    t->ssl_ = std::move(ctx);
  }

  t->locks_ = std::make_unique<ShareLocks>();
  return t;
}

// libcurl is loaded here, on the first HTTPS request, not with the transport (see curl_lazy.cpp).
void* Transport::curlShare() const {
  std::call_once(shareOnce_, [this] {
    curlGlobalInit();
    CURLSH* share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, locks_->mu);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = share;
  });
  return share_;
}

Transport::~Transport() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

namespace {
std::mutex gDefaultMu;
std::shared_ptr<Transport> gDefault;
}  // namespace

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(gDefaultMu);
  gDefault = std::move(t);
}

Result<std::shared_ptr<Transport>> DefaultTransport() {
  std::lock_guard lock(gDefaultMu);
  if (gDefault) return gDefault;
  auto settings = ServiceSettings::fromEnvironment();
  if (!settings) return std::unexpected(settings.error());
  auto t = Transport::create(std::move(*settings));
  if (!t) return std::unexpected(t.error());
  gDefault = *t;
  return gDefault;
}

boost::asio::io_context& ioContext() {
  // Never destroyed: connections may outlive static destruction. The work guard keeps the
  // threads running while no connection exists.
  struct Runner {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  };
  static Runner* runner = [] {
    auto* r = new Runner();
    for (int i = 0; i < 2; ++i) {
      std::thread([r] {
        for (;;) {
          try {
            r->io.run();
            return;
          } catch (...) {
            // A handler must not throw; keep the I/O threads alive if one does.
          }
        }
      }).detach();
    }
    return r;
  }();
  return runner->io;
}

}  // namespace talvex::web
