/* libcurl's three calls that take their last argument through "...", forwarded to the library
   loaded by curl_lazy.cpp (see curl_lazy.h for why they are in C). */
#include <stdarg.h>

#include "curl_lazy.h"

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  const brimsel_curl_share_setopt_fn setopt = brimsel_curl_share_setopt();
  if (!setopt) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: rc = setopt(share, option, va_arg(ap, int)); break;
    case CURLSHOPT_LOCKFUNC: rc = setopt(share, option, va_arg(ap, curl_lock_function)); break;
    case CURLSHOPT_UNLOCKFUNC: rc = setopt(share, option, va_arg(ap, curl_unlock_function)); break;
    default: rc = setopt(share, option, va_arg(ap, void*)); break;
  }
  va_end(ap);
  return rc;
}

/* The argument's type follows from the option's number, as libcurl reads it. */
CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  const brimsel_curl_easy_setopt_fn setopt = brimsel_curl_easy_setopt();
  if (!setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = setopt(easy, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = setopt(easy, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = setopt(easy, option, va_arg(ap, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = setopt(easy, option, va_arg(ap, curl_off_t));
  } else {
    rc = setopt(easy, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

/* Every information is written through a pointer. */
CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  const brimsel_curl_easy_getinfo_fn getinfo = brimsel_curl_easy_getinfo();
  if (!getinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = getinfo(easy, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
