/*
 * canonical_username splits a username at its first dot, checks the nickname and the
 * discriminator, and lowercases the nickname. hash_username hashes a fixed context, a zero byte
 * and that canonical form, so spellings that differ only in nickname case give the same hash.
 */
#include "account/username.h"

#include "crypto/hash.h"
#include "runtime/error.h"

namespace brimsel::native::account {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_nickname_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }
}  // namespace

std::string canonical_username(std::string_view username) {
  // Nicknames cannot hold '.', so any later dot ends up in the discriminator and fails the digit
  // rule.
  const size_t dot = username.find('.');
  require(dot != std::string_view::npos, SignalErrorCodeInvalidUsername,
          "username has no discriminator (nickname.digits)");
  const std::string_view nickname = username.substr(0, dot);
  const std::string_view discriminator = username.substr(dot + 1);

  require(nickname.size() >= 3 && nickname.size() <= 32, SignalErrorCodeInvalidUsername,
          "username nickname must be 3 to 32 characters");
  for (char c : nickname)
    require(is_nickname_char(c), SignalErrorCodeInvalidUsername,
            "username nickname may only hold letters a-z, digits and _");

  // Both flags are carried over every character. For example, "00" passes the digit rule but is
  // refused as zero, "05" is accepted, "050" is refused for its leading zero, and "100" is
  // accepted.
  bool digits = discriminator.size() >= 2 && discriminator.size() <= 9;
  bool zero = true;
  for (char c : discriminator) {
    digits = digits && is_digit(c);
    zero = zero && c == '0';
  }
  require(digits, SignalErrorCodeInvalidUsername, "username discriminator must be 2 to 9 digits");
  require(!zero, SignalErrorCodeInvalidUsername, "username discriminator must not be zero");
  require(discriminator.size() == 2 || discriminator[0] != '0', SignalErrorCodeInvalidUsername,
          "username discriminator of more than two digits must not start with 0");

  std::string out;
  out.reserve(username.size());
  // Only ASCII A-Z is lowered, and the discriminator is appended unchanged.
  for (char c : nickname) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  out.push_back('.');
  out.append(discriminator);
  return out;
}

Array<32> hash_username(std::string_view username) {
  const std::string canonical = canonical_username(username);
  static constexpr std::string_view kContext = "brimsel username hash v1";
  Bytes input(kContext.begin(), kContext.end());
  // The zero byte separates the context from the username.
  input.push_back(0);
  input.insert(input.end(), canonical.begin(), canonical.end());
  return sha256(input);
}

}  // namespace brimsel::native::account
