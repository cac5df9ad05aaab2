// Between the two halves of the lazily loaded libcurl: curl_lazy.cpp loads the library, and
// curl_lazy_varargs.c forwards the three calls whose last argument comes through "..."
// (curl_easy_setopt, curl_easy_getinfo, curl_share_setopt). Those are written in C because the
// parameter before "..." is one of libcurl's enumerations: C gives an enumeration its integer type,
// so va_start after it is well defined there, where C++ leaves it undefined.
#pragma once

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef CURLcode (*brimsel_curl_easy_setopt_fn)(CURL*, CURLoption, ...);
typedef CURLcode (*brimsel_curl_easy_getinfo_fn)(CURL*, CURLINFO, ...);
typedef CURLSHcode (*brimsel_curl_share_setopt_fn)(CURLSH*, CURLSHoption, ...);

// libcurl's own function, loading the library on the first call; null when it cannot be loaded.
brimsel_curl_easy_setopt_fn brimsel_curl_easy_setopt(void);
brimsel_curl_easy_getinfo_fn brimsel_curl_easy_getinfo(void);
brimsel_curl_share_setopt_fn brimsel_curl_share_setopt(void);

#ifdef __cplusplus
}
#endif
