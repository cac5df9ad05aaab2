// Line-oriented driver of the library's ristretto255 group and its group-parameter constructions, for the
// cross-checks run under node (crosscheck_zk.mjs): each input line is a command and hexadecimal arguments,
// each output line the hexadecimal results.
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
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "runtime/error.h"
#include "zkgroup/zkgroup.h"

using namespace brimsel::native;
using namespace brimsel::native::zk;
using brimsel::test::hex;
using brimsel::test::unhex;

namespace {

std::string run(const std::string& cmd, const std::vector<Bytes>& a) {
  auto need = [&](size_t n) {
    if (a.size() != n) throw std::runtime_error("wrong argument count for " + cmd);
  };
  auto scalar = [&](size_t i) { return Scalar::from_canonical(a.at(i)); };
  auto point = [&](size_t i) { return Point::decode(a.at(i)); };
  if (cmd == "point-from-hash") return need(1), hex(Point::from_uniform(a[0]).bytes());
  if (cmd == "point-valid") {
    need(1);
    try {
      (void)point(0);
      return "1";
    } catch (const Error&) {
      return "0";
    }
  }
  if (cmd == "point-base") return need(1), hex(Point::base_mul(scalar(0)).bytes());
  if (cmd == "point-mul") return need(2), hex((point(1) * scalar(0)).bytes());
  if (cmd == "point-add") return need(2), hex((point(0) + point(1)).bytes());
  if (cmd == "point-sub") return need(2), hex((point(0) - point(1)).bytes());
  if (cmd == "scalar-reduce") return need(1), hex(Scalar::reduce(a[0]).bytes());
  if (cmd == "scalar-add") return need(2), hex((scalar(0) + scalar(1)).bytes());
  if (cmd == "scalar-sub") return need(2), hex((scalar(0) - scalar(1)).bytes());
  if (cmd == "scalar-mul") return need(2), hex((scalar(0) * scalar(1)).bytes());
  if (cmd == "scalar-neg") return need(1), hex((-scalar(0)).bytes());
  if (cmd == "scalar-inv") return need(1), hex(scalar(0).invert().bytes());
  if (cmd == "group-params") {
    need(1);
    const auto g = GroupSecretParams::derive(a[0]);
    return hex(g.serialize()) + " " + hex(g.pub.serialize());
  }
  if (cmd == "group-encrypt") {
    need(2);
    ServiceIdBytes id{};
    if (a[1].size() != id.size()) throw std::runtime_error("service id must be 17 bytes");
    std::copy(a[1].begin(), a[1].end(), id.begin());
    return hex(GroupSecretParams::deserialize(a[0]).encrypt_service_id(id));
  }
  if (cmd == "server-params") {
    need(0);
    return hex(ServerSecretParams::generate().public_params().serialize());
  }
  if (cmd == "server-endorsement-key") {
    need(2);
    uint64_t e = 0;
    for (uint8_t b : a[1]) e = e << 8 | b;
    return hex(ServerPublicParams::deserialize(a[0]).endorsement_key(e).bytes());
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
