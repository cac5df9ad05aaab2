// Contacts as the bridge and the contact sync see them: a contact found by ACI or phone number
// with its profile refreshed from the service when this client has no fresh copy, and the records
// of the phone's contact-sync stream merged into the recipient store.
#include <chrono>

#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/identifiers.h"
#include "talvex/mimesniff.h"

namespace talvex {

using types::Recipient;

namespace {

// Maximum age of a stored profile that ContactByACI and ContactByE164 accept. An older one is
// fetched again from the service.
constexpr auto kContactProfileAge = std::chrono::hours(1);

// Compares only the profile's visible contents and key. FetchedAt is left out, so a fetch that
// returns the same profile does not by itself count as a change.
bool sameProfile(const types::Profile& a, const types::Profile& b) {
  return a.Name == b.Name && a.About == b.About && a.AboutEmoji == b.AboutEmoji && a.AvatarPath == b.AvatarPath &&
         a.Key == b.Key;
}

}  // namespace

// Fetches the profile if needed, then loads or creates the recipient for aci with it.
Result<Recipient> Client::ContactByACI(const Context& ctx, const UUID& aci) {
  return fetchContactThenTryAndUpdateWithProfile(ctx, kContactProfileAge, aci);
}

// A failed profile fetch is logged at debug level only and does not fail the call. The recipient
// is still loaded, just left unchanged, because the updater returns false when no profile came
// back.
Result<Recipient> Client::fetchContactThenTryAndUpdateWithProfile(const Context& parent, brimsel::Duration maxAge,
                                                                  const UUID& aci) {
  const Context ctx = parent.withLogger(parent.logger()
                                            .with("action", "fetch contact then try and update with profile")
                                            .with("profile_aci", aci.String()));
  std::optional<types::Profile> profile;
  if (auto p = RetrieveProfileByID(ctx, aci, maxAge)) {
    profile = std::move(*p);
  } else {
    ctx.logger().debug().err(p.error()).msg("Failed to fetch profile");
  }
  return Store->RecipientStore->LoadAndUpdateRecipient(ctx, aci, UUID{}, [&profile](Recipient& r) -> Result<bool> {
    if (!profile) return false;
    // The recipient also counts as changed when its stored profile was never fetched (FetchedAt
    // 0), even if the contents match.
    const bool changed = !sameProfile(r.Profile, *profile) || r.Profile.FetchedAt == 0;
    r.Profile = *profile;
    return changed;
  });
}

Result<std::optional<Recipient>> Client::ContactByE164(const Context& ctx, std::string_view e164) {
  auto found = Store->RecipientStore->LoadRecipientByE164(ctx, e164);
  if (!found) {
    ctx.logger().error().err(found.error()).msg("ContactByE164 error loading contact");
    return std::unexpected(found.error());
  }
  // A missing recipient, or one known only by number, is returned as stored. There is no ACI to
  // fetch a profile for.
  if (!*found || (*found)->ACI.IsNil()) return *found;
  auto r = fetchContactThenTryAndUpdateWithProfile(ctx, kContactProfileAge, (*found)->ACI);
  if (!r) return std::unexpected(r.error());
  return std::optional<Recipient>(std::move(*r));
}

// Merges one record of the contact-sync stream into the recipient keyed by the record's ACI. The
// ACI is taken from the string field or, when present, the binary field.
Result<Recipient> Client::StoreContactDetailsAsContact(const Context& parent,
                                                       const signalservice::ContactDetails& details,
                                                       const std::optional<Bytes>& avatar) {
  std::optional<Bytes> binary;
  if (details.has_acibinary()) binary = brimsel::toBytes(details.acibinary());
  auto aci = ParseStringOrBinaryUUID(details.aci(), binary);
  if (!aci) return std::unexpected(aci.error());
  const Context ctx = parent.withLogger(
      parent.logger().with("action", "store contact details as contact").with("uuid", aci->String()));
  return Store->RecipientStore->LoadAndUpdateRecipient(ctx, *aci, UUID{}, [&](Recipient& r) -> Result<bool> {
    // An empty number keeps the stored E164. The name, by contrast, is always overwritten, even
    // with an empty one.
    if (!details.number().empty()) r.E164 = details.number();
    r.ContactName = details.name();
    // A record without picture bytes leaves the stored contact avatar as it was.
    if (avatar && !avatar->empty()) {
      r.ContactAvatar.Image = *avatar;
      r.ContactAvatar.Hash = brimsel::hexEncode(crypto::sha256(*avatar));
      const std::string& declared = details.avatar().contenttype();
      if (!details.has_avatar() || declared.empty() || declared.ends_with("/*")) {
        r.ContactAvatar.ContentType = DetectContentType(*avatar);
      } else {
        r.ContactAvatar.ContentType = declared;
      }
    }
    // Every stored record is reported as a change.
    return true;
  });
}

}  // namespace talvex
