// Media in bounded memory: a peer sends a large attachment (100 MB by default) to the account;
// brimsel-signal downloads it on "download" (streamed into the media directory and decrypted
// there) and sends the file back to the peer with "send_media" (encrypted while it is read and
// uploaded). The figure is the program's peak resident memory over the whole run, held against
// 64 MB.
//
//   bench_media <brimsel-signal> <scratch dir> [megabytes]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "test_peer.h"
#include "test_phone.h"
#include "testnet.h"

using namespace benchutil;
using namespace std::chrono_literals;
using brimsel::testnet::TestNet;
using brimsel::testnet::TestPeer;
using brimsel::testnet::TestPhone;

namespace {

// Reports the failure and ends the process with status 1; being noreturn lets must end without
// returning a value.
[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "bench_media: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(brimsel::Result<T> r, const char* what) {
  // Unwraps a successful Result or fails with the label and the error's message.
  if (!r) fail(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

bool awaitState(Bridge& b, const std::string& state) {
  // One overall 60-second deadline: state events naming other states are skipped until the wanted
  // one appears.
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    auto ev = b.waitEvent("state", 60s);
    if (!ev) return false;
    // The match is textual, on the exact form "state":"ready", so a differently spaced event would
    // not match.
    if (ev->find("\"state\":\"" + state + "\"") != std::string::npos) return true;
  }
  return false;
}

// The peak resident memory of a process so far (kB).
long peakKB(pid_t pid) {
  // VmHWM is the kernel's high-water mark of the process's resident memory, in kB; the function
  // returns -1 if the line is missing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_media <brimsel-signal> <scratch dir> [megabytes]\n");
    return 2;
  }
  const std::string program = argv[1];
  const std::filesystem::path dir = argv[2];
  // The size in megabytes defaults to 100; mb << 20 below then gives 104,857,600 bytes.
  const size_t mb = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 100;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "net");

  TestNet net;
  auto phone = must(TestPhone::create(net), "phone");
  auto alice = must(TestPeer::create(net), "peer");
  auto env = must(net.environment(dir / "net"), "environment");
  env["BRIMSEL_DATA"] = (dir / "data").string();
  Bridge b(program, env, (dir / "bridge.log").string());
  if (!awaitState(b, "unpaired")) fail("no unpaired state");
  b.send(R"({"cmd":"pair"})");
  auto qr = b.waitEvent("qr", 60s);
  if (!qr) fail("no link code");
  if (auto err = phone->link(nlohmann::json::parse(*qr)["code"].get<std::string>())) fail("link: " + err.message());
  if (!b.waitEvent("paired", 60s) || !awaitState(b, "ready")) fail("not ready after linking");

  // The peer's attachment.
  brimsel::Bytes big(mb << 20);
  // Each byte is derived from its index with a multiply and shift, so the content varies across
  // the file rather than repeating one value.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  signalservice::Content content;
  auto* dm = content.mutable_datamessage();
  dm->set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  *dm->add_attachments() = must(brimsel::testnet::uploadAttachmentApart(net, big, "video/mp4", 3), "upload");
  must(alice->send(phone->aci(), content), "send");
  auto msg = b.waitEvent("message", 120s);
  if (!msg) fail("no message");
  const auto item = nlohmann::json::parse(*msg)["item"];
  const auto att = item["attachments"][0];

  const auto t0 = Clock::now();
  // The media id and key come from the first attachment of the message event and are passed back
  // unchanged.
  b.send(nlohmann::json{{"cmd", "download"}, {"media_id", att["media_id"]}, {"key", att["key"]}}.dump());
  auto media = b.waitEvent("media", 600s);
  if (!media) fail("no media event");
  const auto got = nlohmann::json::parse(*media);
  if (!got.contains("path")) fail("download: " + got.value("error", std::string("?")));
  const std::string path = got["path"];
  // A matching size shows the whole stream was written to disk, not just a first part.
  if (std::filesystem::file_size(path) != big.size()) fail("downloaded file has the wrong size");
  const double downMs = msSince(t0);

  const auto t1 = Clock::now();
  b.send(nlohmann::json{{"cmd", "send_media"}, {"conv", item["conv"]}, {"path", path}, {"tmp_id", "b1"}}.dump());
  auto sent = b.waitEvent("sent", 600s);
  if (!sent || sent->find("\"ok\":true") == std::string::npos) fail("send_media failed");
  const double upMs = msSince(t1);
  // The peak is read before stop, while the process and its /proc entry still exist.
  const long peak = peakKB(b.pid());
  b.stop();

  print(Row{std::to_string(mb) + " MB attachment downloaded, then sent: peak resident memory",
            static_cast<double>(peak) / 1024.0, "MB", 64, "target"});
  fprintf(stderr, "bench_media: download %.0f ms, send %.0f ms\n", downMs, upMs);
  // Exits 0 only when a peak was read and it is at most 64 MB.
  return peak > 0 && peak <= 64 * 1024 ? 0 : 1;
}
