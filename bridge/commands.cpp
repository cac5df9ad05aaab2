/*
 * Maps each task command name to a handler that passes the decoded record, or the fields it needs,
 * to the bridge or to the media functions. taskCommands builds the table once on first use and
 * returns the same map afterwards. std::less<> lets callers look names up with a string_view
 * without copying it.
 */
#include "bridge/commands.h"

#include "bridge/media.h"
#include "bridge/orvane.h"

namespace brimsel::bridge {

namespace {
// Linking and unlinking.
void cmdPair(Orvane& o, const Cmd&) { o.pair(); }
void cmdUnpair(Orvane& o, const Cmd&) { o.unpair(); }  // "unpair" and "logout"

// Conversation list and history. Archive list when cmd.Folder == "archive".
void cmdConversations(Orvane& o, const Cmd& cmd) {
  // Only the folder "archive" selects the archive list, and wantedCount turns a count of 0 or
  // below into 50.
  o.listConversations(wantedCount(cmd.Count), cmd.Folder == "archive");
}
void cmdMessages(Orvane& o, const Cmd& cmd) { o.messages(cmd); }
void cmdSearch(Orvane& o, const Cmd& cmd) { o.search(cmd.Text); }
void cmdSearchMessages(Orvane& o, const Cmd& cmd) { o.searchMessages(cmd.Text, cmd.Limit); }

// Outgoing messages, receipts, typing and reactions.
void cmdSend(Orvane& o, const Cmd& cmd) { o.send(cmd); }
void cmdRead(Orvane& o, const Cmd& cmd) { o.markRead(cmd); }
void cmdTyping(Orvane& o, const Cmd& cmd) { o.sendTyping(cmd); }
void cmdReact(Orvane& o, const Cmd& cmd) { o.sendReaction(cmd); }

// New chats and groups.
void cmdNew(Orvane& o, const Cmd& cmd) { o.newChat(cmd); }
void cmdCreateGroup(Orvane& o, const Cmd& cmd) { o.createGroup(cmd); }

// Media.
void cmdDownload(Orvane& o, const Cmd& cmd) { download(o, cmd); }
void cmdSendMedia(Orvane& o, const Cmd& cmd) { sendMedia(o, cmd); }
}  // namespace

const std::map<std::string, CommandHandler, std::less<>>& taskCommands() {
  static const std::map<std::string, CommandHandler, std::less<>> table = {
      {"pair", cmdPair},
      {"unpair", cmdUnpair},
      {"logout", cmdUnpair},
      {"conversations", cmdConversations},
      {"messages", cmdMessages},
      {"search", cmdSearch},
      {"search_messages", cmdSearchMessages},
      {"send", cmdSend},
      {"read", cmdRead},
      {"typing", cmdTyping},
      {"react", cmdReact},
      {"new", cmdNew},
      {"create_group", cmdCreateGroup},
      {"download", cmdDownload},
      {"send_media", cmdSendMedia},
  };
  return table;
}

}  // namespace brimsel::bridge
