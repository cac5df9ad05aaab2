/*
 * Converts the library's native error objects into brimsel errors carrying a SignalError payload,
 * and searches wrapped errors for a code. wrapError and wrapCallbackError read the object's type,
 * build the error through wrapSignalError, then free the object. Is and CodeOf walk an error and
 * its causes depth-first, each node before its causes, through anyNode. A static initialiser calls
 * the library's version marker when the program starts.
 */
#include "sardeq/error.h"

#include <fmt/format.h>

#include "sardeq/buffer.h"

namespace sardeq {

namespace {
// Linking against any other interface version of the library fails here: the marker exists only in
// 0.106.1. It runs before any other use of the binding.
const bool kVersionMarked = (signal_interface_version_0_106_1(), true);
}  // namespace

std::string ErrorCodeText(ErrorCode code) {
  // E.g. code 80 gives "sardeq.ErrorCode(80)".
  return fmt::format("sardeq.ErrorCode({})", static_cast<int64_t>(code));
}

brimsel::Error MakeErrorCode(ErrorCode code) {
  return brimsel::Error::withPayload(ErrorCodeText(code), code);
}

// E.g. code 80 with the message "x" gives "80: x".
std::string SignalError::Error() const { return fmt::format("{}: {}", static_cast<int64_t>(Code), Message); }

brimsel::Error MakeSignalError(ErrorCode code, std::string message) {
  SignalError e{code, std::move(message)};
  std::string text = e.Error();
  return brimsel::Error::withPayload(std::move(text), std::move(e));
}

namespace {
template <class F>
bool anyNode(const brimsel::Error& err, F&& pred) {
  // An empty error matches nothing, so Is gives false and CodeOf none for it.
  if (!err) return false;
  // The search stops at the first node the predicate accepts.
  if (pred(err)) return true;
  for (const auto& c : err.causes())
    if (anyNode(c, pred)) return true;
  return false;
}
}  // namespace

bool Is(const brimsel::Error& err, ErrorCode code) {
  (void)kVersionMarked;
  return anyNode(err, [code](const brimsel::Error& e) {
    // A SignalError payload and a bare ErrorCode payload both count as a match.
    if (const auto* s = brimsel::as<SignalError>(e); s && s->Code == code) return true;
    if (const auto* c = brimsel::as<ErrorCode>(e); c && *c == code) return true;
    return false;
  });
}

std::optional<ErrorCode> CodeOf(const brimsel::Error& err) {
  std::optional<ErrorCode> found;
  // The first node in depth-first order wins, so an outer SignalError's code hides any code it
  // wraps.
  anyNode(err, [&](const brimsel::Error& e) {
    if (const auto* s = brimsel::as<SignalError>(e)) {
      found = s->Code;
      return true;
    }
    if (const auto* c = brimsel::as<ErrorCode>(e)) {
      found = *c;
      return true;
    }
    return false;
  });
  return found;
}

brimsel::Error wrapSignalError(SignalFfiError* err, uint32_t code) {
  const char* text = nullptr;
  // If fetching the message itself fails, that second error is freed and the message becomes
  // empty, but the original code is still used.
  if (SignalFfiError* second = signal_error_get_message(&text, err)) {
    signal_error_free(second);
    text = nullptr;
  }
  std::string message = CopyCStringToString(text);
  // The raw number is cast as it is, so a kind not listed in ErrorCode still keeps its number in
  // Code.
  return MakeSignalError(static_cast<ErrorCode>(code), std::move(message));
}

brimsel::Error wrapError(SignalFfiError* err) {
  // A null object means the call succeeded: an empty error.
  if (err == nullptr) return {};
  // The type is read before the object is freed below.
  const uint32_t code = signal_error_get_type(err);
  brimsel::Error out = wrapSignalError(err, code);
  signal_error_free(err);
  return out;
}

brimsel::Error wrapCallbackError(SignalFfiError* err, const brimsel::Error& callbackError) {
  if (err == nullptr) return {};
  const uint32_t code = signal_error_get_type(err);
  // Only a callback failure with a stored error returns that error as it is; with nothing stored
  // it falls through to a SignalError of the callback kind.
  if (code == SignalErrorCodeCallbackError && callbackError) {
    signal_error_free(err);
    return callbackError;
  }
  brimsel::Error out = wrapSignalError(err, code);
  signal_error_free(err);
  return out;
}

}  // namespace sardeq
