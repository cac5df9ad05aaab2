#include "talvex/wspb/wspb.h"

#include <mutex>
#include <string>
#include <vector>

#include "talvex/protobuf/schemas.h"

namespace talvex::wspb {

using brimsel::Error;
using brimsel::errorf;

namespace {
// Read buffers are reused across frames; a buffer that grew very large is not kept.
class BufferPool {
 public:
  std::string get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::string b) {
    b.clear();
    if (b.capacity() > (4u << 20)) return;
    std::lock_guard lock(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& pool() {
  static auto* p = new BufferPool();
  return *p;
}

Error readInto(const brimsel::Context& ctx, web::WebsocketConn& conn, google::protobuf::Message& msg,
               std::string& buf) {
  auto kind = conn.read(ctx, buf);
  if (!kind) return kind.error();
  if (*kind != web::MessageType::Binary) {
    (void)conn.close(web::kStatusUnsupportedData, "expected binary message");
    return brimsel::newError("expected binary message for protobuf but got: {}", web::messageTypeName(*kind));
  }
  if (auto err = signalpb::Decode(msg, buf)) {
    (void)conn.close(web::kStatusInvalidFramePayloadData, "failed to unmarshal protobuf");
    return brimsel::wrap("failed to unmarshal protobuf", err);
  }
  return {};
}
}  // namespace

Error Read(const brimsel::Context& ctx, web::WebsocketConn& conn, google::protobuf::Message& msg) {
  std::string buf = pool().get();
  Error err = readInto(ctx, conn, msg, buf);
  pool().put(std::move(buf));
  return brimsel::wrap("failed to read protobuf message", err);
}

Error Write(const brimsel::Context& ctx, web::WebsocketConn& conn, const google::protobuf::Message& msg) {
  std::string data;
  Error err;
  if (!msg.SerializeToString(&data)) {
    err = brimsel::newError("failed to marshal protobuf: {} is not complete", msg.GetTypeName());
  } else {
    err = conn.write(ctx, web::MessageType::Binary, data);
  }
  return brimsel::wrap("failed to write protobuf message", err);
}

}  // namespace talvex::wspb
