// The text rules of new chats and group creation: what a typed target is (phone number,
// username, service id), the member list of a new group and its title. No state, no network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimsel::bridge {

// The largest number of people (besides the account) a new group may list.
inline constexpr size_t kMaxGroupMembers = 50;
// The longest group title built from a name or from first names, in characters.
inline constexpr size_t kGroupTitleMax = 32;

// s without white space, "-", "(", ")" and ".".
std::string cleanNumber(std::string_view s);
// True when the cleaned number, one leading "+" dropped, is 7 to 15 ASCII digits.
bool isPhoneNumber(std::string_view cleaned);
// True for "@name.42": an optional "@", 3 to 32 of [A-Za-z0-9_], ".", then 2 to 9 digits.
bool isUsername(std::string_view s);
// True when s starts with "PNI:" or is a UUID: a text meant as a service id.
bool looksLikeServiceID(std::string_view s);
// The number as contact discovery takes it: ten digits without "+" get the country code 1, then
// a "+" goes in front of any number that lacks it.
std::string e164Form(std::string_view cleaned);

// The member texts trimmed, empty ones and repeats dropped (first one kept, order kept); fails
// when fewer than 2 or more than kMaxGroupMembers are left.
Result<std::vector<std::string>> membresGroupe(const std::vector<std::string>& members);

// The title of a new group: the name with its white space collapsed, else the first names joined
// by ", "; longer than `max` characters, it is cut to max-1 characters and "…".
std::string nomGroupe(std::string_view name, const std::vector<std::string>& firstNames,
                      size_t max);

// What comes before the first blank of a contact name, trimmed.
std::string firstWord(std::string_view name);

}  // namespace brimsel::bridge
