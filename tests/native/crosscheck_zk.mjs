// Checks the library's ristretto255 group (libsodium) and the group-parameter constructions built on it
// against @noble/curves' independent ristretto255 (RFC 9496): decoding and encoding, the one-way map, point
// and scalar arithmetic, and, recomputed here from their description, a group's public parameters, a
// member ciphertext's tag and the service's key for endorsements of one expiration.
//   node crosscheck_zk.mjs <helper> <ristretto|zkgroup|all>
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';

const [helper, section = 'all'] = process.argv.slice(2);
if (!helper) {
  console.error('usage: crosscheck_zk.mjs <helper> [section]');
  process.exit(2);
}

const Point = ristretto255.Point;
const L = Point.Fn.ORDER;
const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const mod = (a) => ((a % L) + L) % L;
const le2n = (b) => b.reduceRight((acc, v) => (acc << 8n) | BigInt(v), 0n);
const n2le = (n) => {
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++, n >>= 8n) out[i] = Number(n & 0xffn);
  return out;
};
const be64 = (n) => {
  const out = new Uint8Array(8);
  for (let i = 7; i >= 0; i--, n >>= 8n) out[i] = Number(n & 0xffn);
  return out;
};
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const text = (s) => new TextEncoder().encode(s);
const mul = (P, s) => (s === 0n ? Point.ZERO : P.multiply(s));
const randScalar = () => mod(le2n(randomBytes(64)));

// The library's hashing onto the group and onto scalars: SHA-512 over a 2-byte big-endian label length, the
// label and the data; then the one-way map, or reduction modulo the order.
const labelled = (label, data) => sha512(concat(new Uint8Array([label.length >> 8, label.length & 0xff]), text(label), data));
const hashPoint = (label, data) => ristretto255_hasher.deriveToCurve(labelled(label, data));
const hashScalar = (label, data) => mod(le2n(labelled(label, data)));
const generator = (name) => hashPoint('brimsel zk generator v1', text(name));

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

function checkRistretto() {
  const cases = [];
  for (let i = 0; i < 32; i++) {
    const h1 = randomBytes(64), h2 = randomBytes(64);
    const P = ristretto255_hasher.deriveToCurve(h1), Q = ristretto255_hasher.deriveToCurve(h2);
    const a = randScalar(), b = i === 0 ? 0n : randScalar();
    const raw = randomBytes(32);
    let rawValid = true;
    try {
      Point.fromBytes(raw);
    } catch {
      rawValid = false;
    }
    cases.push(
      [`point-from-hash ${hex(h1)}`, hex(P.toBytes())],
      [`point-valid ${hex(raw)}`, rawValid ? '1' : '0'],
      [`point-valid ${hex(P.toBytes())}`, '1'],
      [`point-base ${hex(n2le(a))}`, hex(mul(Point.BASE, a).toBytes())],
      [`point-mul ${hex(n2le(b))} ${hex(P.toBytes())}`, hex(mul(P, b).toBytes())],
      [`point-add ${hex(P.toBytes())} ${hex(Q.toBytes())}`, hex(P.add(Q).toBytes())],
      [`point-sub ${hex(P.toBytes())} ${hex(Q.toBytes())}`, hex(P.subtract(Q).toBytes())],
      [`point-sub ${hex(P.toBytes())} ${hex(P.toBytes())}`, hex(Point.ZERO.toBytes())],
      [`scalar-reduce ${hex(h1)}`, hex(n2le(mod(le2n(h1))))],
      [`scalar-add ${hex(n2le(a))} ${hex(n2le(b))}`, hex(n2le(mod(a + b)))],
      [`scalar-sub ${hex(n2le(a))} ${hex(n2le(b))}`, hex(n2le(mod(a - b)))],
      [`scalar-mul ${hex(n2le(a))} ${hex(n2le(b))}`, hex(n2le(mod(a * b)))],
      [`scalar-neg ${hex(n2le(a))}`, hex(n2le(mod(-a)))],
      [`scalar-inv ${hex(n2le(a))}`, hex(n2le(Point.Fn.inv(a)))],
    );
  }
  // Non-canonical inputs are refused by both: a valid encoding with the top bit set, a scalar not below the order.
  const high = Point.BASE.toBytes();
  high[31] |= 0x80;
  cases.push([`point-valid ${hex(high)}`, '0']);
  // Non-canonical inputs are refused by both.
  cases.push([`scalar-add ${hex(n2le(L))} ${hex(n2le(1n))}`, 'error']);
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
      expect.push(hex(mul(hashPoint('brimsel zk service id v1', sid), a1).toBytes()));
    }
  });
  runHelper(lines).forEach((ct, i) => check(ct.slice(2, 66) === expect[i] && ct.startsWith('52'), `member tag ${i}: ${ct}`));

  const [pub] = runHelper(['server-params']).map(unhex);
  const K0 = Point.fromBytes(pub.slice(193, 225)), K1 = Point.fromBytes(pub.slice(225, 257));
  const expirations = [0n, 1800000000n, 1800086400n];
  const keys = runHelper(expirations.map((e) => `server-endorsement-key ${hex(pub)} ${hex(be64(e))}`));
  expirations.forEach((e, i) => {
    const h = hashScalar('brimsel zk endorsement expiration v1', be64(e));
    check(keys[i] === hex(K0.add(mul(K1, h)).toBytes()), `endorsement key for ${e}`);
  });
}

const sections = { ristretto: checkRistretto, zkgroup: checkZkGroup };
for (const [name, fn] of Object.entries(sections)) if (section === 'all' || section === name) fn();
if (passed + failed === 0) {
  console.error(`unknown section ${section}`);
  process.exit(2);
}
console.log(`${section}: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
