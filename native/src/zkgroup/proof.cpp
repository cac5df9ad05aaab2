/*
 * Builds and checks non-interactive sigma proofs for a Statement. prove derives one nonce per
 * scalar and commits to each equation with those nonces. It then hashes the statement, the
 * commitments and the message into the challenge c, and emits c followed by r_v - c·x_v for each
 * scalar. verify rebuilds each commitment from the responses and accepts only when hashing gives
 * back the same c. Both sides run check_shape and the same challenge encoding, so prover and
 * verifier must build identical Statements (same label, equation order and term order) over the
 * same message bytes.
 */
#include "zkgroup/proof.h"

#include "runtime/error.h"

namespace brimsel::native::zk {

namespace {

// Appends the low 32 bits of v, most significant byte first: 258 gives 00 00 01 02. Counts and
// indices are framed this way so that neighbouring fields cannot be regrouped into a different
// input with the same bytes.
void put_u32(Bytes& out, uint64_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Σ values[var]·base over the terms, starting from the identity, so an equation without terms
// evaluates to the identity. The check_shape and witness-size checks keep every index inside
// values for the callers here.
Point evaluate(const Equation& eq, const std::vector<Scalar>& values) {
  Point sum;
  for (const auto& t : eq.terms) sum = sum + t.base * values.at(t.var);
  return sum;
}

// Hashes the scalar count, then for each equation its left side, term count, indices and bases,
// then the commitments and the length-prefixed message, under a label that includes st.label. Any
// change to these fields, or to their order, changes c.
Scalar challenge(const Statement& st, const std::vector<Point>& commitments, ByteView message) {
  Bytes data;
  put_u32(data, st.vars);
  put_u32(data, st.equations.size());
  for (const auto& eq : st.equations) {
    append(data, eq.lhs.bytes());
    put_u32(data, eq.terms.size());
    for (const auto& t : eq.terms) {
      put_u32(data, t.var);
      append(data, t.base.bytes());
    }
  }
  for (const auto& c : commitments) append(data, c.bytes());
  put_u32(data, message.size());
  append(data, message);
  return Scalar::hash("brimsel zk proof v1 " + st.label, data);
}

void check_shape(const Statement& st) {
  for (const auto& eq : st.equations)
    for (const auto& t : eq.terms)
      if (t.var >= st.vars) fail(SignalErrorCodeInternalError, "proof statement names an unknown scalar");
}

}  // namespace

Bytes prove(const Statement& st, const std::vector<Scalar>& witness, ByteView message, ByteView randomness) {
  check_shape(st);
  if (witness.size() != st.vars) fail(SignalErrorCodeInternalError, "proof witness of the wrong size");
  if (randomness.size() != 32) fail(SignalErrorCodeInvalidArgument, "randomness must be 32 bytes");
  for (const auto& eq : st.equations)
    if (!(evaluate(eq, witness) == eq.lhs)) fail(SignalErrorCodeInternalError, "proof witness does not fit");

  // Nonces: from the randomness, hedged with the witness and the message. The inputs hold the witness:
  // they are sized once (a growing vector would leave copies in the blocks it frees) and wiped.
  SecretBytes seed_input;
  {
    // seed_input is randomness ‖ each witness scalar (32 bytes) ‖ message length ‖ message, which
    // is exactly the size reserved.
    Bytes in;
    in.reserve(randomness.size() + 32 * witness.size() + 4 + message.size());
    append(in, randomness);
    for (const auto& w : witness) append(in, w.bytes());
    put_u32(in, message.size());
    append(in, message);
    seed_input = SecretBytes(std::move(in));
  }
  std::vector<Scalar> nonces;
  nonces.reserve(st.vars);
  // Nonce j hashes the 4-byte index ahead of the seed, so the nonces differ from one another while
  // each depends on randomness, witness and message. The same inputs reproduce the same proof.
  for (size_t j = 0; j < st.vars; ++j) {
    Bytes in;
    in.reserve(4 + seed_input.size());
    put_u32(in, j);
    append(in, seed_input);
    SecretBytes s(std::move(in));
    nonces.push_back(Scalar::hash("brimsel zk proof nonce v1 " + st.label, s));
  }
  std::vector<Point> commitments;
  commitments.reserve(st.equations.size());
  // R_i is each equation evaluated at the nonces in place of the witness.
  for (const auto& eq : st.equations) commitments.push_back(evaluate(eq, nonces));
  const Scalar c = challenge(st, commitments, message);

  Bytes proof;
  proof.reserve(proof_length(st.vars));
  append(proof, c.bytes());
  // A verifier computes Σ s_v·G + c·P_i = Σ r_v·G - c·Σ x_v·G + c·P_i. This equals R_i exactly
  // when P_i = Σ x_v·G.
  for (size_t j = 0; j < st.vars; ++j) append(proof, (nonces[j] - c * witness[j]).bytes());
  return proof;
}

bool verify(const Statement& st, ByteView proof, ByteView message) {
  check_shape(st);
  // A proof over 3 scalars must be 32·4 = 128 bytes. Any other length is rejected before parsing.
  if (proof.size() != proof_length(st.vars)) return false;
  Scalar c;
  std::vector<Scalar> responses;
  try {
    // A scalar at or above the group order makes from_canonical throw, which becomes a plain
    // false.
    c = Scalar::from_canonical(proof.subspan(0, 32));
    for (size_t j = 0; j < st.vars; ++j) responses.push_back(Scalar::from_canonical(proof.subspan(32 * (1 + j), 32)));
  } catch (const Error&) {
    return false;
  }
  std::vector<Point> commitments;
  commitments.reserve(st.equations.size());
  for (const auto& eq : st.equations) commitments.push_back(evaluate(eq, responses) + eq.lhs * c);
  // Commitments are never transmitted. They are rebuilt here, and the proof passes only if they
  // hash back to the c it carries.
  return challenge(st, commitments, message) == c;
}

}  // namespace brimsel::native::zk
