// Runs a body of library code and turns its errors into the Outcome of the server interface.
#pragma once

#include <exception>
#include <type_traits>

#include "brimsel_native_server/server.h"
#include "runtime/error.h"

namespace brimsel::native::server {

template <class F>
auto guarded(F&& body) -> Outcome<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const Error& e) {
    return std::unexpected(Failure{static_cast<uint32_t>(e.code()), e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(Failure{SignalErrorCodeInternalError, e.what()});
  }
}

}  // namespace brimsel::native::server
