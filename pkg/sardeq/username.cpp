#include "sardeq/username.h"

#include "brimsel_native.h"
#include "sardeq/buffer.h"
#include "sardeq/error.h"

namespace sardeq {

brimsel::Result<fixedArray32> HashUsername(std::string_view username) {
  // The library reads a zero-terminated text: a zero byte inside would cut the name short and hash another.
  if (username.find('\0') != std::string_view::npos)
    return std::unexpected(MakeSignalError(ErrorCode::InvalidUsername, "username holds a zero byte"));
  const CString text = StringToCString(username);
  fixedArray32 out{};
  if (auto err = wrapError(signal_username_hash(reinterpret_cast<uint8_t(*)[32]>(out.data()), text.get())))
    return std::unexpected(err);
  return out;
}

}  // namespace sardeq
