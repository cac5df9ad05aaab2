// libcurl, loaded on its first use rather than with the program. Loading it brings some thirty
// more shared libraries (its TLS, LDAP, SSH, Kerberos and compression libraries, whose own
// start-up code runs at load time); a program that does not make an HTTPS request yet should not
// wait for them, nor keep their pages resident. The functions below are the ones this transport
// calls: each forwards to libcurl's own, found by name once the library is loaded (the three that
// take "..." do so from curl_lazy_varargs.c).
#include <dlfcn.h>

#include <mutex>

#include "curl_lazy.h"

namespace {

struct Curl {
  void* lib = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion) = nullptr;
  bool ok = false;
};

template <class F>
bool find(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

// The library and its functions; ok is false when it cannot be loaded (every call then fails as
// libcurl's own fail when they cannot start: no handle, or CURLE_FAILED_INIT).
const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    c.lib = lib;
    c.ok = find(lib, c.global_init, "curl_global_init") && find(lib, c.share_init, "curl_share_init") &&
           find(lib, c.share_setopt, "curl_share_setopt") && find(lib, c.share_cleanup, "curl_share_cleanup") &&
           find(lib, c.easy_init, "curl_easy_init") && find(lib, c.easy_setopt, "curl_easy_setopt") &&
           find(lib, c.easy_getinfo, "curl_easy_getinfo") && find(lib, c.easy_cleanup, "curl_easy_cleanup") &&
           find(lib, c.easy_strerror, "curl_easy_strerror") && find(lib, c.multi_init, "curl_multi_init") &&
           find(lib, c.multi_add_handle, "curl_multi_add_handle") &&
           find(lib, c.multi_remove_handle, "curl_multi_remove_handle") &&
           find(lib, c.multi_perform, "curl_multi_perform") && find(lib, c.multi_poll, "curl_multi_poll") &&
           find(lib, c.multi_wakeup, "curl_multi_wakeup") && find(lib, c.multi_info_read, "curl_multi_info_read") &&
           find(lib, c.multi_cleanup, "curl_multi_cleanup") && find(lib, c.multi_strerror, "curl_multi_strerror") &&
           find(lib, c.slist_append, "curl_slist_append") && find(lib, c.slist_free_all, "curl_slist_free_all") &&
           find(lib, c.version_info, "curl_version_info");
  });
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURLSH* curl_share_init() { return curl().ok ? curl().share_init() : nullptr; }

CURLSHcode curl_share_cleanup(CURLSH* share) { return curl().ok ? curl().share_cleanup(share) : CURLSHE_INVALID; }

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* easy) {
  if (curl().ok) curl().easy_cleanup(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().ok ? curl().easy_strerror(code) : "libcurl cannot be loaded";
}

CURLM* curl_multi_init() { return curl().ok ? curl().multi_init() : nullptr; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* e) { return curl().ok ? curl().multi_add_handle(m, e) : CURLM_INTERNAL_ERROR; }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* e) {
  return curl().ok ? curl().multi_remove_handle(m, e) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curl().ok ? curl().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeoutMs, int* ret) {
  return curl().ok ? curl().multi_poll(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) { return curl().ok ? curl().multi_wakeup(m) : CURLM_INTERNAL_ERROR; }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl().ok ? curl().multi_info_read(m, left) : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) { return curl().ok ? curl().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }
const char* curl_multi_strerror(CURLMcode code) {
  return curl().ok ? curl().multi_strerror(code) : "libcurl cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

curl_version_info_data* curl_version_info(CURLversion v) { return curl().ok ? curl().version_info(v) : nullptr; }

brimsel_curl_easy_setopt_fn brimsel_curl_easy_setopt() { return curl().ok ? curl().easy_setopt : nullptr; }
brimsel_curl_easy_getinfo_fn brimsel_curl_easy_getinfo() { return curl().ok ? curl().easy_getinfo : nullptr; }
brimsel_curl_share_setopt_fn brimsel_curl_share_setopt() { return curl().ok ? curl().share_setopt : nullptr; }

}  // extern "C"
