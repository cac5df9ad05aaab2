#include "talvex/contact_stream.h"

#include <algorithm>

#include "talvex/protobuf/schemas.h"

namespace talvex {

namespace {

// An unsigned base-128 varint of at most 64 bits at the front of b; advances b past it.
brimsel::Result<uint64_t> readVarint(brimsel::ByteView& b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const uint8_t byte = b[i];
    // The tenth byte may carry only the top bit of 64.
    if (i == 9 && byte > 1) return std::unexpected(brimsel::Error::make("varint overflows a 64-bit integer"));
    v |= uint64_t(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      b = b.subspan(i + 1);
      return v;
    }
  }
  return std::unexpected(brimsel::Error::make("unexpected EOF"));
}

// The next n bytes of b, or all of them when fewer remain; advances b past them.
brimsel::ByteView take(brimsel::ByteView& b, uint64_t n) {
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n, b.size()));
  brimsel::ByteView out = b.first(k);
  b = b.subspan(k);
  return out;
}

}  // namespace

brimsel::Result<ContactDetailsStream> unmarshalContactDetailsMessages(brimsel::ByteView stream) {
  ContactDetailsStream out;
  brimsel::ByteView rest = stream;
  while (!rest.empty()) {
    auto length = readVarint(rest);
    if (!length) {
      return std::unexpected(
          brimsel::errorf(length.error(), "Failed to read message length: {}", length.error().message()));
    }
    if (rest.empty()) break;
    const brimsel::ByteView message = take(rest, *length);
    signalservice::ContactDetails details;
    if (auto err = signalpb::Decode(
            details, std::string_view(reinterpret_cast<const char*>(message.data()), message.size()))) {
      return std::unexpected(brimsel::errorf(err, "Failed to unmarshal ContactDetails: {}", err.message()));
    }
    std::optional<brimsel::Bytes> avatar;
    if (details.has_avatar() && details.avatar().has_length() && details.avatar().length() != 0) {
      const brimsel::ByteView picture = take(rest, details.avatar().length());
      avatar = brimsel::Bytes(picture.begin(), picture.end());
    }
    out.Contacts.push_back(std::move(details));
    out.Avatars.push_back(std::move(avatar));
  }
  return out;
}

}  // namespace talvex
