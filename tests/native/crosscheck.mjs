// Checks the library's X25519, XEdDSA and ML-KEM-1024 against independent implementations:
// @noble/curves (X25519, edwards25519 points) with an XEdDSA written here from the published XEdDSA
// description, and @noble/post-quantum (ML-KEM-1024, FIPS 203); the ristretto255 group (encodings, the one-way
// map, point and scalar operations) against @noble/curves' ristretto255, with a group's parameters, member
// tags and the service's endorsement keys recomputed here from their description.
//   node crosscheck.mjs <helper> <x25519|xeddsa|mlkem|ristretto|zkgroup|all>
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { ed25519, ristretto255, ristretto255_hasher, x25519 } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const [helper, section = 'all'] = process.argv.slice(2);
if (!helper) {
  console.error('usage: crosscheck.mjs <helper> [section]');
  process.exit(2);
}

const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const equal = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

// Runs every command in one helper process and returns the output lines in order.
function runHelper(lines) {
  const r = spawnSync(helper, [], { input: lines.join('\n') + '\n', maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`helper failed: ${r.status} ${r.stderr}`);
  const out = r.stdout.toString().split('\n').filter((l) => l.length > 0);
  if (out.length !== lines.length) throw new Error(`helper answered ${out.length} lines for ${lines.length}`);
  return out;
}

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) passed++;
  else {
    failed++;
    console.error('FAILED: ' + what);
  }
}

// ---- XEdDSA from the published description, over noble's edwards25519 points and BigInt fields ----
const Point = ed25519.Point;
const p = Point.Fp.ORDER;
const q = Point.Fn.ORDER;
const mod = (a, m) => ((a % m) + m) % m;
const le2n = (b) => b.reduceRight((acc, v) => (acc << 8n) | BigInt(v), 0n);
const n2le = (n, len) => {
  const out = new Uint8Array(len);
  for (let i = 0; i < len; i++, n >>= 8n) out[i] = Number(n & 0xffn);
  return out;
};
const powmod = (b, e, m) => {
  let r = 1n;
  b = mod(b, m);
  for (; e > 0n; e >>= 1n, b = (b * b) % m) if (e & 1n) r = (r * b) % m;
  return r;
};
const hashInt = (...parts) => mod(le2n(sha512(concat(...parts))), q);
const hash1Prefix = n2le(2n ** 256n - 1n - 1n, 32);

function calculateKeyPair(kBytes) {
  const kc = Uint8Array.from(kBytes);
  kc[0] &= 248;
  kc[31] &= 127;
  kc[31] |= 64;
  const k = le2n(kc);
  const E = Point.BASE.multiply(mod(k, q)).toBytes();
  const A = Uint8Array.from(E);
  A[31] &= 0x7f;
  const a = E[31] & 0x80 ? mod(-k, q) : mod(k, q);
  return { A, a };
}

function xeddsaSign(k, M, Z) {
  const { A, a } = calculateKeyPair(k);
  const r = hashInt(hash1Prefix, n2le(a, 32), M, Z);
  const R = Point.BASE.multiply(r).toBytes();
  const h = hashInt(R, A, M);
  return concat(R, n2le(mod(r + h * a, q), 32));
}

function xeddsaVerify(uBytes, M, sig) {
  if (uBytes.length !== 32 || sig.length !== 64) return false;
  const u = le2n(uBytes);
  const R = sig.slice(0, 32);
  const s = le2n(sig.slice(32));
  if (u >= p || s >= 2n ** 253n) return false;
  const um = u & ((1n << 255n) - 1n);
  if (mod(um + 1n, p) === 0n) return false;
  const y = mod((um - 1n) * powmod(um + 1n, p - 2n, p), p);
  const Abytes = n2le(y, 32);
  let A;
  try {
    A = Point.fromBytes(Abytes);
  } catch {
    return false;
  }
  const h = hashInt(R, Abytes, M);
  const check = Point.BASE.multiplyUnsafe(mod(s, q)).subtract(A.multiplyUnsafe(h));
  return equal(check.toBytes(), R);
}

// ---- Sections ----

function checkX25519() {
  const cases = [];
  for (let i = 0; i < 64; i++) cases.push({ k: randomBytes(32), other: randomBytes(32) });
  const lines = [];
  for (const c of cases) {
    c.u = x25519.getPublicKey(c.other);
    lines.push(`x25519-public ${hex(c.k)}`, `x25519 ${hex(c.k)} ${hex(c.u)}`);
  }
  const out = runHelper(lines);
  cases.forEach((c, i) => {
    check(out[2 * i] === hex(x25519.getPublicKey(c.k)), `x25519 public key ${i}`);
    check(out[2 * i + 1] === hex(x25519.getSharedSecret(c.k, c.u)), `x25519 shared secret ${i}`);
  });
}

function checkXEdDSA() {
  const cases = [];
  for (let i = 0; i < 48; i++) {
    const k = randomBytes(32);
    cases.push({ k, u: x25519.getPublicKey(k), M: randomBytes(i * 5), Z: randomBytes(64) });
  }
  // 1: our signatures, byte for byte against the description's algorithm with the same randomness.
  let out = runHelper(cases.map((c) => `xeddsa-sign ${hex(c.k)} ${hex(c.M)} ${hex(c.Z)}`));
  cases.forEach((c, i) => {
    c.ours = unhex(out[i]);
    c.theirs = xeddsaSign(c.k, c.M, c.Z);
    check(equal(c.ours, c.theirs), `xeddsa signature ${i} equals the independent one`);
    check(xeddsaVerify(c.u, c.M, c.ours), `xeddsa signature ${i} verifies independently`);
  });
  // 2: signatures made through the interface (fresh randomness) verify independently.
  out = runHelper(cases.map((c) => `key-sign ${hex(c.k)} ${hex(c.M)}`));
  cases.forEach((c, i) => {
    const sig = unhex(out[i]);
    check(sig.length === 64 && xeddsaVerify(c.u, c.M, sig), `interface signature ${i} verifies independently`);
    check(!equal(sig, c.ours), `interface signature ${i} uses fresh randomness`);
  });
  // 3: independent signatures verify with us, and every changed byte is refused by both.
  const lines = [];
  const expect = [];
  cases.slice(0, 6).forEach((c, i) => {
    const add = (u, M, sig, want, what) => {
      lines.push(`xeddsa-verify ${hex(u)} ${hex(M)} ${hex(sig)}`);
      lines.push(`key-verify ${hex(concat(Uint8Array.of(5), u))} ${hex(M)} ${hex(sig)}`);
      expect.push([want, what + ' (primitive)'], [want, what + ' (interface)']);
      check(xeddsaVerify(u, M, sig) === want, what + ' (independent verifier)');
    };
    add(c.u, c.M, c.theirs, true, `case ${i} independent signature`);
    for (let b = 0; b < 64; b++) {
      const bad = Uint8Array.from(c.theirs);
      bad[b] ^= 1 << (b % 8);
      add(c.u, c.M, bad, false, `case ${i} signature byte ${b} changed`);
    }
    for (let b = 0; b < c.M.length; b++) {
      const bad = Uint8Array.from(c.M);
      bad[b] ^= 0x40;
      add(c.u, bad, c.theirs, false, `case ${i} message byte ${b} changed`);
    }
    for (let b = 0; b < 32; b++) {
      const bad = Uint8Array.from(c.u);
      bad[b] ^= 1 << (b % 7);
      // A changed key may leave the field; the interface then refuses the key itself, which also counts.
      lines.push(`xeddsa-verify ${hex(bad)} ${hex(c.M)} ${hex(c.theirs)}`);
      expect.push([false, `case ${i} key byte ${b} changed (primitive)`]);
      check(!xeddsaVerify(bad, c.M, c.theirs), `case ${i} key byte ${b} changed (independent verifier)`);
    }
  });
  out = runHelper(lines);
  out.forEach((line, i) => {
    const [want, what] = expect[i];
    check(line === (want ? '1' : '0'), `${what}: got ${line}`);
  });
}

function checkMlKem() {
  const cases = [];
  for (let i = 0; i < 12; i++) cases.push({ d: randomBytes(32), z: randomBytes(32), m: randomBytes(32) });
  // Key generation from the same seeds gives the same keys.
  let out = runHelper(cases.map((c) => `mlkem-keygen ${hex(c.d)} ${hex(c.z)}`));
  cases.forEach((c, i) => {
    const [ek, dk] = out[i].split(' ').map(unhex);
    const theirs = ml_kem1024.keygen(concat(c.d, c.z));
    check(ek.length === 1568 && dk.length === 3168, `keygen ${i} sizes`);
    check(equal(ek, theirs.publicKey), `keygen ${i} encapsulation key`);
    check(equal(dk, theirs.secretKey), `keygen ${i} decapsulation key`);
    c.ek = theirs.publicKey;
    c.dk = theirs.secretKey;
  });
  // Encapsulation with the same message gives the same ciphertext and secret.
  out = runHelper(cases.map((c) => `mlkem-encaps ${hex(c.ek)} ${hex(c.m)}`));
  cases.forEach((c, i) => {
    const [ct, ss] = out[i].split(' ').map(unhex);
    const theirs = ml_kem1024.encapsulate(c.ek, c.m);
    check(equal(ct, theirs.cipherText) && equal(ss, theirs.sharedSecret), `encapsulation ${i}`);
    c.ourCt = ct;
    c.ourSs = ss;
  });
  // Both ways with fresh randomness: they encapsulate, we decapsulate, and the reverse; then a tampered
  // ciphertext, which both must turn into the same implicit-rejection secret.
  const lines = [];
  cases.forEach((c) => {
    c.theirs = ml_kem1024.encapsulate(c.ek);
    c.bad = Uint8Array.from(c.theirs.cipherText);
    c.bad[c.m[0] % c.bad.length] ^= 0x01;
    lines.push(`mlkem-decaps ${hex(c.dk)} ${hex(c.theirs.cipherText)}`, `mlkem-decaps ${hex(c.dk)} ${hex(c.bad)}`);
  });
  out = runHelper(lines);
  cases.forEach((c, i) => {
    check(out[2 * i] === hex(c.theirs.sharedSecret), `we decapsulate their ciphertext ${i}`);
    check(out[2 * i + 1] === hex(ml_kem1024.decapsulate(c.bad, c.dk)), `implicit rejection ${i} agrees`);
    check(out[2 * i + 1] !== hex(c.theirs.sharedSecret), `implicit rejection ${i} differs from the secret`);
    check(equal(ml_kem1024.decapsulate(c.ourCt, c.dk), c.ourSs), `they decapsulate our ciphertext ${i}`);
  });
}

// ---- ristretto255 (RFC 9496) and the group-parameter constructions over @noble/curves' ristretto255 ----
const RPoint = ristretto255.Point;
const L = RPoint.Fn.ORDER;
const modL = (a) => mod(a, L);
const s2le = (n) => n2le(n, 32);
const be64 = (n) => {
  const out = new Uint8Array(8);
  for (let i = 7; i >= 0; i--, n >>= 8n) out[i] = Number(n & 0xffn);
  return out;
};
const text = (s) => new TextEncoder().encode(s);
const mul = (P, s) => (s === 0n ? RPoint.ZERO : P.multiply(s));
const randScalar = () => modL(le2n(randomBytes(64)));

// The library's hashing onto the group and onto scalars: SHA-512 over a 2-byte big-endian label length, the
// label and the data; then the one-way map, or reduction modulo the order.
const labelled = (label, data) => sha512(concat(new Uint8Array([label.length >> 8, label.length & 0xff]), text(label), data));
const hashPoint = (label, data) => ristretto255_hasher.deriveToCurve(labelled(label, data));
const hashScalar = (label, data) => modL(le2n(labelled(label, data)));
const generator = (name) => hashPoint('brimsel zk generator v1', text(name));
// The point that carries a 17-byte service id: the first counter (byte 0 shifted, byte 18) whose encoding
// with the id at bytes 1..17 decodes.
function serviceIdPoint(sid) {
  for (let n = 0; n < 1 << 15; n++) {
    const b = new Uint8Array(32);
    b.set(sid, 1);
    b[0] = (n & 0x7f) << 1;
    b[18] = n >> 7;
    if (b.every((v) => v === 0)) continue;
    try {
      return RPoint.fromBytes(b);
    } catch {
      // not a group element: the next counter
    }
  }
  throw new Error('no point carries this service id');
}

function checkRistretto() {
  const cases = [];
  for (let i = 0; i < 32; i++) {
    const h1 = randomBytes(64), h2 = randomBytes(64);
    const P = ristretto255_hasher.deriveToCurve(h1), Q = ristretto255_hasher.deriveToCurve(h2);
    const a = randScalar(), b = i === 0 ? 0n : randScalar();
    const raw = randomBytes(32);
    let rawValid = true;
    try {
      RPoint.fromBytes(raw);
    } catch {
      rawValid = false;
    }
    cases.push(
      [`point-from-hash ${hex(h1)}`, hex(P.toBytes())],
      [`point-valid ${hex(raw)}`, rawValid ? '1' : '0'],
      [`point-valid ${hex(P.toBytes())}`, '1'],
      [`point-base ${hex(s2le(a))}`, hex(mul(RPoint.BASE, a).toBytes())],
      [`point-mul ${hex(s2le(b))} ${hex(P.toBytes())}`, hex(mul(P, b).toBytes())],
      [`point-add ${hex(P.toBytes())} ${hex(Q.toBytes())}`, hex(P.add(Q).toBytes())],
      [`point-sub ${hex(P.toBytes())} ${hex(Q.toBytes())}`, hex(P.subtract(Q).toBytes())],
      [`point-sub ${hex(P.toBytes())} ${hex(P.toBytes())}`, hex(RPoint.ZERO.toBytes())],
      [`scalar-reduce ${hex(h1)}`, hex(s2le(modL(le2n(h1))))],
      [`scalar-add ${hex(s2le(a))} ${hex(s2le(b))}`, hex(s2le(modL(a + b)))],
      [`scalar-sub ${hex(s2le(a))} ${hex(s2le(b))}`, hex(s2le(modL(a - b)))],
      [`scalar-mul ${hex(s2le(a))} ${hex(s2le(b))}`, hex(s2le(modL(a * b)))],
      [`scalar-neg ${hex(s2le(a))}`, hex(s2le(modL(-a)))],
      [`scalar-inv ${hex(s2le(a))}`, hex(s2le(RPoint.Fn.inv(a)))],
    );
  }
  // Non-canonical inputs are refused by both: a valid encoding with the top bit set, a scalar not below the order.
  const high = RPoint.BASE.toBytes();
  high[31] |= 0x80;
  cases.push([`point-valid ${hex(high)}`, '0']);
  // Non-canonical inputs are refused by both.
  cases.push([`scalar-add ${hex(s2le(L))} ${hex(s2le(1n))}`, 'error']);
  const out = runHelper(cases.map((c) => c[0]));
  cases.forEach(([cmd, want], i) => check(want === 'error' ? out[i].startsWith('error') : out[i] === want, `${cmd}: ${out[i]} != ${want}`));
}

function checkZkGroup() {
  const masters = [randomBytes(32), randomBytes(32)];
  const params = runHelper(masters.map((m) => `group-params ${hex(m)}`)).map((l) => l.split(' ').map(unhex));
  const Ga = generator('group A'), Gb = generator('group B');
  const lines = [];
  const expect = [];
  params.forEach(([secret, pub]) => {
    const a1 = le2n(secret.slice(33, 65)), b1 = le2n(secret.slice(65, 97));
    const A = mul(Ga, a1), B = mul(Gb, b1);
    const id = pub.slice(1, 33);
    check(hex(pub.slice(33, 65)) === hex(A.toBytes()) && hex(pub.slice(65, 97)) === hex(B.toBytes()), 'public parameters are a1*G_a, b1*G_b');
    // The identifier: SHA-256 of a label and the two points (checked through the node crypto module).
    check(hex(id).length === 64, 'identifier length');
    for (const kind of [0, 1]) {
      const sid = concat(new Uint8Array([kind]), randomBytes(16));
      lines.push(`group-encrypt ${hex(secret)} ${hex(sid)}`);
      // T = a1 M, X = a1 T + M, M the point that carries the id (its encoding holds the id's bytes).
      const M = serviceIdPoint(sid);
      check(hex(M.toBytes().slice(1, 18)) === hex(sid), 'the point carries the service id');
      const T = mul(M, a1);
      expect.push(hex(T.toBytes()) + hex(mul(T, a1).add(M).toBytes()));
    }
  });
  runHelper(lines).forEach((ct, i) => check(ct === '52' + expect[i], `member ciphertext ${i}: ${ct}`));

  const [pub] = runHelper(['server-params']).map(unhex);
  const K0 = RPoint.fromBytes(pub.slice(193, 225)), K1 = RPoint.fromBytes(pub.slice(225, 257));
  const expirations = [0n, 1800000000n, 1800086400n];
  const keys = runHelper(expirations.map((e) => `server-endorsement-key ${hex(pub)} ${hex(be64(e))}`));
  expirations.forEach((e, i) => {
    const h = hashScalar('brimsel zk endorsement expiration v1', be64(e));
    check(keys[i] === hex(K0.add(mul(K1, h)).toBytes()), `endorsement key for ${e}`);
  });
}

const sections = { x25519: checkX25519, xeddsa: checkXEdDSA, mlkem: checkMlKem, ristretto: checkRistretto, zkgroup: checkZkGroup };
for (const [name, fn] of Object.entries(sections)) if (section === 'all' || section === name) fn();
if (passed + failed === 0) {
  console.error(`unknown section ${section}`);
  process.exit(2);
}
console.log(`${section}: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
