// Zero-knowledge proofs of knowledge of scalars satisfying linear relations between group elements
// (Schnorr / Chaum-Pedersen style sigma protocols made non-interactive with Fiat-Shamir):
//
//   for every equation i:   P_i = sum_j x_{v(i,j)} * G_{i,j}
//
// The statement (a label, the equations with all their points) and a message are hashed into the
// challenge, so a proof holds only for exactly that statement and message. A proof is the challenge c
// followed by one response per scalar: s_v = r_v - c * x_v (32 bytes each).
#pragma once

#include <string>
#include <vector>

#include "zkgroup/ristretto.h"

namespace brimsel::native::zk {

struct Term {
  size_t var;
  Point base;
};

struct Equation {
  Point lhs;
  std::vector<Term> terms;
};

struct Statement {
  std::string label;
  size_t vars = 0;
  std::vector<Equation> equations;

  // Adds an equation lhs = sum of terms.
  Statement& add(const Point& lhs, std::vector<Term> terms) {
    equations.push_back(Equation{lhs, std::move(terms)});
    return *this;
  }
};

// The length of a proof over `vars` scalars.
constexpr size_t proof_length(size_t vars) { return 32 * (1 + vars); }

// A proof with nonces derived from the 32 bytes of randomness, the witness and the message. Fails with
// InternalError when the witness does not satisfy the statement (nothing is then given away).
Bytes prove(const Statement& st, const std::vector<Scalar>& witness, ByteView message, ByteView randomness);

// Whether `proof` proves the statement for the message.
bool verify(const Statement& st, ByteView proof, ByteView message);

}  // namespace brimsel::native::zk
