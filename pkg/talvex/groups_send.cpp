// The announcement of a group (its creation or a change) to its members and invited members.
#include "talvex/client.h"
#include "talvex/groups.h"
#include "talvex/send.h"

namespace talvex {

using brimsel::newError;
using signalservice::Content;

// Sends a data message carrying the group context to each member and pending member, plus the
// extra service IDs and ACIs when change is given. Each recipient's copy is put in the send cache
// first. A recipient named in more than one list is added once per list.
Result<types::GroupMessageSendResult> Client::SendGroupUpdate(const Context& parent, const types::Group& group,
                                                              const signalservice::GroupContextV2& groupContext,
                                                              const GroupChangeRecipients* change) {
  const Context ctx = parent.withLogger(
      parent.logger().with("action", "send group change message").with("group_id", group.GroupIdentifier));
  auto groupID = groupIdentifierBytes(group.GroupIdentifier);
  if (!groupID) return std::unexpected(groupID.error());
  // One timestamp serves as both the message timestamp and the send-cache key for all recipients.
  const uint64_t timestamp = currentMessageTimestamp();
  Content content;
  content.mutable_datamessage()->set_timestamp(timestamp);
  *content.mutable_datamessage()->mutable_groupv2() = groupContext;

  std::vector<ServiceID> recipients;
  auto add = [&](const ServiceID& id) {
    recipients.push_back(id);
    sendCache.Put(sendCacheKey{id, group.GroupIdentifier, timestamp}, content);
  };
  for (const auto& m : group.Members) add(sardeq::NewACIServiceID(m.ACI));
  for (const auto& p : group.PendingMembers) add(p.ServiceID);
  if (change) {
    for (const auto& id : change->ServiceIDs) add(id);
    for (const auto& aci : change->ACIs) add(sardeq::NewACIServiceID(aci));
  }
  return sendToGroup(ctx, recipients, content, timestamp, types::GroupMessageSendResult{}, *groupID);
}

}  // namespace talvex
