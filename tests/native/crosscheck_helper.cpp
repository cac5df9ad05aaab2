// Line-oriented driver of the library's primitives for the cross-checks run under node:
// each input line is a command and hexadecimal arguments, each output line the hexadecimal results.
//   x25519-public K            -> U
//   x25519 K U                 -> S (or "none")
//   xeddsa-sign K MSG Z        -> SIG
//   xeddsa-verify U MSG SIG    -> 1 | 0
//   mlkem-keygen D Z           -> EK DK
//   mlkem-encaps EK M          -> CT SS
//   mlkem-decaps DK CT         -> SS
//   key-verify PUB33 MSG SIG   -> 1 | 0    (through the C interface)
//   key-sign PRIV32 MSG        -> SIG      (through the C interface, fresh randomness)
//   point-from-hash H64      -> P        (RFC 9496 one-way map)
//   point-valid P            -> 1 | 0
//   point-base S             -> P
//   point-mul S P            -> P
//   point-add P Q / point-sub P Q -> P
//   scalar-reduce H64        -> S
//   scalar-add A B / scalar-sub A B / scalar-mul A B -> S
//   scalar-neg A / scalar-inv A -> S
//   group-params MASTER      -> SECRET(289) PUBLIC(97)
//   group-encrypt SECRET ID17 -> CIPHERTEXT(65)
//   server-params            -> PUBLIC(673) of fresh server parameters
//   server-endorsement-key PUBLIC673 EXPIRATION8 -> P
// A failing command prints "error <message>".
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brimsel_native.h"
#include "crypto/curve25519.h"
#include "crypto/mlkem.h"
#include "hex.h"
#include "runtime/error.h"
#include "zkgroup/zkgroup.h"

using namespace brimsel::native;
using brimsel::test::hex;
using brimsel::test::unhex;

namespace {

// The ristretto255 and group-parameter commands; none for another command.
std::optional<std::string> run_zk(const std::string& cmd, const std::vector<Bytes>& a) {
  auto need = [&](size_t n) {
    if (a.size() != n) throw std::runtime_error("wrong argument count for " + cmd);
  };
  auto scalar = [&](size_t i) { return zk::Scalar::from_canonical(a.at(i)); };
  auto point = [&](size_t i) { return zk::Point::decode(a.at(i)); };
  if (cmd == "point-from-hash") return need(1), hex(zk::Point::from_uniform(a[0]).bytes());
  if (cmd == "point-valid") {
    need(1);
    try {
      (void)point(0);
      return "1";
    } catch (const Error&) {
      return "0";
    }
  }
  if (cmd == "point-base") return need(1), hex(zk::Point::base_mul(scalar(0)).bytes());
  if (cmd == "point-mul") return need(2), hex((point(1) * scalar(0)).bytes());
  if (cmd == "point-add") return need(2), hex((point(0) + point(1)).bytes());
  if (cmd == "point-sub") return need(2), hex((point(0) - point(1)).bytes());
  if (cmd == "scalar-reduce") return need(1), hex(zk::Scalar::reduce(a[0]).bytes());
  if (cmd == "scalar-add") return need(2), hex((scalar(0) + scalar(1)).bytes());
  if (cmd == "scalar-sub") return need(2), hex((scalar(0) - scalar(1)).bytes());
  if (cmd == "scalar-mul") return need(2), hex((scalar(0) * scalar(1)).bytes());
  if (cmd == "scalar-neg") return need(1), hex((-scalar(0)).bytes());
  if (cmd == "scalar-inv") return need(1), hex(scalar(0).invert().bytes());
  if (cmd == "group-params") {
    need(1);
    const auto g = zk::GroupSecretParams::derive(a[0]);
    return hex(g.serialize()) + " " + hex(g.pub.serialize());
  }
  if (cmd == "group-encrypt") {
    need(2);
    ServiceIdBytes id{};
    if (a[1].size() != id.size()) throw std::runtime_error("service id must be 17 bytes");
    std::copy(a[1].begin(), a[1].end(), id.begin());
    return hex(zk::GroupSecretParams::deserialize(a[0]).encrypt_service_id(id));
  }
  if (cmd == "server-params") {
    need(0);
    return hex(zk::ServerSecretParams::generate().public_params().serialize());
  }
  if (cmd == "server-endorsement-key") {
    need(2);
    uint64_t e = 0;
    for (uint8_t b : a[1]) e = e << 8 | b;
    return hex(zk::ServerPublicParams::deserialize(a[0]).endorsement_key(e).bytes());
  }
  return std::nullopt;
}


std::string run(const std::string& cmd, const std::vector<Bytes>& a) {
  if (auto zk = run_zk(cmd, a)) return *zk;
  auto need = [&](size_t n) {
    if (a.size() != n) throw std::runtime_error("wrong argument count for " + cmd);
  };
  if (cmd == "x25519-public") {
    need(1);
    return hex(x25519_public(a[0]));
  }
  if (cmd == "x25519") {
    need(2);
    auto s = x25519(a[0], a[1]);
    return s ? hex(*s) : "none";
  }
  if (cmd == "xeddsa-sign") {
    need(3);
    return hex(xeddsa_sign(a[0], a[1], a[2]));
  }
  if (cmd == "xeddsa-verify") {
    need(3);
    return xeddsa_verify(a[0], a[1], a[2]) ? "1" : "0";
  }
  if (cmd == "mlkem-keygen") {
    need(2);
    auto kp = mlkem1024::generate_internal(a[0], a[1]);
    return hex(kp.encapsulation_key) + " " + hex(kp.decapsulation_key.view());
  }
  if (cmd == "mlkem-encaps") {
    need(2);
    auto e = mlkem1024::encapsulate_internal(a[0], a[1]);
    return hex(e.ciphertext) + " " + hex(e.shared_secret.bytes);
  }
  if (cmd == "mlkem-decaps") {
    need(2);
    return hex(mlkem1024::decapsulate(a[0], a[1]).bytes);
  }
  if (cmd == "key-verify" || cmd == "key-sign") {
    auto check = [](SignalFfiError* e) {
      if (e) {
        const char* m = nullptr;
        signal_error_free(signal_error_get_message(&m, e));
        std::string text = m ? m : "";
        signal_free_string(m);
        signal_error_free(e);
        throw std::runtime_error(text);
      }
    };
    if (cmd == "key-verify") {
      need(3);
      SignalPublicKey* k = nullptr;
      check(signal_publickey_deserialize(&k, {a[0].data(), a[0].size()}));
      bool ok = false;
      SignalFfiError* e = signal_publickey_verify(&ok, k, {a[1].data(), a[1].size()}, {a[2].data(), a[2].size()});
      signal_publickey_destroy(k);
      check(e);
      return ok ? "1" : "0";
    }
    need(2);
    SignalPrivateKey* k = nullptr;
    check(signal_privatekey_deserialize(&k, {a[0].data(), a[0].size()}));
    SignalOwnedBuffer sig{};
    SignalFfiError* e = signal_privatekey_sign(&sig, k, {a[1].data(), a[1].size()});
    signal_privatekey_destroy(k);
    check(e);
    std::string out = hex(std::vector<uint8_t>(sig.base, sig.base + sig.length));
    signal_free_buffer(sig.base, sig.length);
    return out;
  }
  throw std::runtime_error("unknown command " + cmd);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string cmd, word;
    in >> cmd;
    std::vector<Bytes> args;
    try {
      while (in >> word) args.push_back(word == "-" ? Bytes{} : unhex(word));
      std::cout << run(cmd, args) << "\n";
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << "\n";
    }
  }
  return 0;
}
