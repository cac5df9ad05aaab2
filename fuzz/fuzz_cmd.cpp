// Command lines of the host: each input is split into lines, and each line goes through the
// bridge's own line handling (decoding, inline answers, and the command's task) on a bridge with
// no linked device over a small seeded cache. "pair" lines are only decoded: linking would start
// a provisioning socket.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "bridge/cmd.h"
#include "bridge/emit.h"
#include "bridge/host.h"
#include "bridge/orvane.h"
#include "fuzz_device.h"

namespace {

struct Bridge {
  std::shared_ptr<brimsel::bridge::Orvane> o;
  size_t baseTasks = 0;

  Bridge() {
    const std::string dir = fuzzing::scratchDir("cmd");
    ::setenv("BRIMSEL_DATA", dir.c_str(), 1);
    // Any connection attempt goes nowhere, at once.
    ::setenv("BRIMSEL_SIGNAL_CHAT_HOST", "127.0.0.1:1", 1);
    brimsel::bridge::setEventCapture([](std::string_view) {});
    o = brimsel::bridge::newOrvane(brimsel::Context());
    if (auto err = o->openStore()) fuzzing::fail("open store: " + err.message());
    seed();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    baseTasks = brimsel::liveTasks();
  }

  void seed() {
    const char* kConv = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string group = std::string(43, 'F') + "=";
    brimsel::Context ctx;
    auto exec = [&](const std::string& sql) {
      if (auto err = o->db->execScript(ctx, sql)) fuzzing::fail("seed: " + err.message());
    };
    exec(std::string("INSERT INTO brimsel_conv (id, data) VALUES ('") + kConv +
         "', '{\"members\":[\"" + kConv + "\"],\"last_text\":\"salut\",\"last_time\":3000}');");
    exec("INSERT INTO brimsel_conv (id, data) VALUES ('" + group +
         "', '{\"group\":true,\"name\":\"Famille\",\"last_activity\":5000}');");
    exec(std::string("INSERT INTO brimsel_contact (id, data) VALUES ('") + kConv +
         "', '{\"name\":\"Éloïse\",\"number\":\"+33600000002\"}');");
    for (int i = 1; i <= 20; ++i) {
      const std::string id = std::string(kConv) + "|" + std::to_string(i * 100);
      exec("INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('" + id + "', '" + kConv + "', " +
           std::to_string(i * 100) + ", '{\"id\":\"" + id + "\",\"conv\":\"" + kConv +
           "\",\"time\":" + std::to_string(i * 100) + ",\"kind\":\"signal\",\"text\":\"Ça va " +
           std::to_string(i) + " % _ \\\\ œuf\"}');");
    }
  }

  // Waits for the tasks the line started, with a bound so that a command that waits for the
  // network cannot stall the run.
  void settle() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (brimsel::liveTasks() > baseTasks && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    auto cmd = brimsel::bridge::decodeCmd(line);
    if (cmd && cmd->CmdName == "pair") continue;
    (void)brimsel::bridge::handleLine(bridge.o, line);
    bridge.settle();
  }
  return 0;
}
