// Defer: runs a function when the scope that holds it ends, however it ends.
//   auto [tctx, cancel] = ctx.withTimeout(limit);
//   Defer cancelAtEnd{cancel};
#pragma once

namespace brimsel {

template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace brimsel
