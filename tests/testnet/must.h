// The value of a Result in a test, or the test fails and stops there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "base/error.h"

namespace testnettest {

template <class T>
T must(brimsel::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

}  // namespace testnettest
