// Orvane: the one bridge object of the process. It holds the database, the client store, the
// current Signal client, the in-memory cache of conversations and contacts, the typing timers and
// the flags of the connection life cycle, all under one lock (mu).
//
// Lock order: mu, then the author-photo lock, then the output lock of emit (innermost). mu is
// held only for short reads and updates, never while waiting for the network or a channel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sql.h"
#include "bridge/cmd.h"
#include "bridge/json.h"
#include "bridge/jsonread.h"
#include "bridge/signal_api.h"
#include "bridge/formats.h"
#include "bridge/store.h"

namespace talvex::store {
class Container;
}

namespace brimsel::bridge {

// What a conversation id names: a group (44 characters: its identifier in base64) or a person.
// How far ahead of the time a message is handled its sender's time may be and still count for the
// conversation's order and preview (clocks of phones drift).
inline constexpr std::chrono::milliseconds kSenderClockAllowance{60'000};

struct ConvTarget {
  bool group = false;
  std::string groupID;              // set for a group
  talvex::types::ServiceID person;  // set for a person
};

// A file uploaded for sending.
struct UploadedMedia {
  signalservice::AttachmentPointer pointer;  // goes into the message
  Attachment record;                         // the row's local attachment record
};

// Extension points filled by the avatar and author-photo parts; each may be left empty.
struct OrvaneHooks {
  // The ids of a conversation list just sent, oldest last; called on a task of its own.
  std::function<void(std::vector<std::string> ids)> listPictures;
  // A group message author shown to the host (called with mu held).
  std::function<void(const std::string& aci)> noteAuthor;
  // The account's own profile was read: fetch its picture.
  std::function<void(const Context& ctx, const SignalClientPtr& cli,
                     const talvex::types::Recipient& me)>
      ownAvatar;
  // The cached avatar files of a key ("fil:" + group id) are stale (called with mu held).
  std::function<void(const std::string& key)> removeAvatar;
  // The link preview of an incoming message that has text (called without mu).
  std::function<std::optional<LinkPreview>(const signalservice::DataMessage& dm)> linkPreview;
  // Keeps a picture as the avatar of a key ("contact:" + ACI); answers its path.
  std::function<Result<std::string>(const std::string& key, const Bytes& image)> saveAvatarPath;
  // Uploads a file to send: the pointer for the message and the row's local attachment record.
  std::function<Result<UploadedMedia>(const Context& ctx, const SignalClientPtr& cli,
                                      const std::string& path, const std::string& mime)>
      uploadMedia;
};

// The events of one client. They are handled while the client is the bridge's; once it is
// dropped and stopped, close() waits for those still being handled and every later one is
// refused, so that nothing of a dropped client is written afterwards (an unpairing wipes the
// cache right after).
class EventGate {
 public:
  // False once closed; otherwise the event is handled, then leave() is called.
  bool enter();
  void leave();
  // Refuses the later events and waits for those being handled (never call it while handling
  // one of them).
  void close(const Logger& log);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
};

// How newOrvane builds the bridge: the Signal client factory and the clock of its timers.
struct OrvaneDeps {
  ClientFactoryPtr factory;      // defaultClientFactory() when null
  std::shared_ptr<Clock> clock;  // the system clock when null
};

struct Orvane : std::enable_shared_from_this<Orvane> {
  Context ctx;                                      // root context (carries the logger)
  sql::DatabasePtr db;                              // set once by openStore; null when it failed
  std::shared_ptr<talvex::store::Container> sm;     // client store, set once by openStore
  ClientFactoryPtr factory;                         // set once at construction
  std::shared_ptr<Clock> clock;                     // set once at construction
  OrvaneHooks hooks;                                // set before tasks start

  std::mutex mu;                                    // the bridge lock
  SignalClientPtr cli;                              // current client, or none (mu)
  std::shared_ptr<EventGate> cliEvents;             // the gate of its events (mu)
  talvex::types::UUID me;                           // ACI of the connected account (mu)
  std::string myName;                               // the account's display name (mu)
  std::map<std::string, convState> convs;           // by conversation id (mu)
  std::map<std::string, contact> contacts;          // by ACI text (mu)
  std::map<std::string, int64_t> loaded;            // oldest time the host was given (mu)
  std::map<std::string, std::shared_ptr<Timer>> typing;  // running typing timers (mu)
  bool listDirty = false;                           // the list must be sent again (mu)
  int64_t listCount = 50;                           // size of the periodic list (mu)
  bool archiveWanted = false;                       // the host asked for the archive (mu)
  bool ready = false;                               // the connection is up (mu)
  bool connecting = false;                          // a connect is running (mu)
  bool synced = false;                              // after-connect work started (mu)
  CancelFunc pairCancel;                            // cancels the linking in progress (mu)
  int64_t pairGen = 0;                              // number of the latest linking run (mu)
  CancelFunc connCancel;                            // cancels the connection's context (mu)

  // Receipts for messages of ours whose row is not stored yet (a receipt can overtake the end of
  // our own send): kept for a while and applied when the row is stored. Taken before mu.
  struct EarlyReceipt {
    std::string status;  // kDelivered or kRead
    std::string reader;  // the reader in a group, empty otherwise
    int64_t at = 0;      // when it came (ms)
  };
  std::mutex receiptMu;
  std::map<std::string, std::vector<EarlyReceipt>> earlyReceipts;  // by row id (receiptMu)

  // ---- life cycle ----
  SignalClientPtr client();
  talvex::types::UUID myACI();
  // Connects the stored device, or reports "unpaired".
  void start();
  // The first stored device fit to connect, or none.
  talvex::store::DevicePtr savedDevice();
  // Links a new device by QR code ("pair").
  void pair();
  // After the phone confirmed the link.
  void linked(const talvex::store::DeviceData& data);
  // Creates the client for the device and starts it, retrying failed starts.
  void connect(const talvex::store::DevicePtr& device, bool justLinked);
  // Turns the client's connection statuses into host states.
  void statusLoop(const Context& cctx, const SignalClientPtr& client,
                  const ChannelPtr<SignalConnectionStatus>& statuses);
  // A client taken out of the bridge, with the gate of its events (to close once it is stopped).
  struct Detached {
    SignalClientPtr client;
    std::shared_ptr<EventGate> events;
  };
  // Takes the current client out, marks the connection down and cancels its context.
  Detached detachClient();
  // The service logged this device out.
  void loggedOut();
  // Drops and stops the current client; emits no state. Once it returns, no event of that
  // client is handled any more.
  void disconnect();
  // Empties the in-memory and stored cache.
  void forgetAccount();
  // "unpair" and "logout".
  void unpair();
  // Orderly stop: cancels a linking, drops the client, closes the database.
  void shutdown();
  // Every event of the current client. Defined with the handling of incoming events.
  bool onEvent(const SignalEvent& ev);

  // ---- incoming events (events.cpp) ----
  // Each answers an error only when a message row could not be read or stored.
  Error handleChat(const talvex::events::ChatEvent& ev);
  Error handleData(const talvex::events::ChatEvent& ev, const std::string& conv,
                   const signalservice::DataMessage& dm, bool fromMe);
  std::optional<msgRow> convertData(const std::string& conv, const signalservice::DataMessage& dm,
                                    const talvex::types::UUID& sender);
  std::string longText(const signalservice::AttachmentPointer& p);
  Error adminMessage(const std::string& conv, uint64_t time, std::string_view text,
                     const talvex::types::UUID& person);
  Error liveMessage(const std::string& conv, msgRow row);
  // Merges with the stored row and stores it; true when the host must see the row again. When the row
  // cannot be read or stored: false, *err set, and the conversation's preview left as it was.
  bool storeRow(const msgRow& row, Error* err = nullptr);
  // The time a row counts with for its conversation's order and preview: the sender's time, or the
  // time it is handled when the sender's clock is ahead of it by more than kSenderClockAllowance (a
  // message dated in the future would otherwise pin its conversation on top and freeze its preview).
  // Ids, history and receipts keep the sender's time.
  int64_t listTime(int64_t sent) const;
  void noteLast(const std::string& conv, const msgRow& row);
  void noteLastIfLatest(const std::string& conv, const msgRow& row);
  void emitMsg(const msgRow& row, bool force);
  Error handleReaction(const std::string& conv, const signalservice::DataMessage::Reaction& r,
                       const talvex::types::UUID& sender);
  Error handleDelete(const std::string& conv, const std::string& id);
  Error handleAdminDelete(const std::string& conv, const std::string& id,
                          const talvex::types::UUID& sender, uint32_t revision);
  Error deleteRow(msgRow row);
  void handleTyping(const std::string& conv, bool on);
  void stopTyping(const std::string& conv);
  void typingExpired(const std::string& conv, const Timer* timer);
  Error handleReceipt(const talvex::events::Receipt& ev);
  // Applies the receipts that came before a row of ours was stored; true when the row changed
  // (the caller stores it again). Call after the row is stored.
  bool takeEarlyReceipts(msgRow& row);
  void handleReadSelf(const talvex::events::ReadSelf& ev);
  void handleContactList(const talvex::events::ContactList& ev);
  void handleACIFound(const talvex::events::ACIFound& ev);
  Error handleDecryptionError(const talvex::events::DecryptionError& ev);
  Error handleIdentityChange(const talvex::events::IdentityChange& ev);
  Error handleCall(const talvex::events::Call& ev);

  // ---- outgoing messages, receipts, typing and reactions (envoi.cpp, reaction.cpp) ----
  // Sends one Content to a conversation (a group or a person).
  Error sendContent(const Context& cctx, const SignalClientPtr& client, const std::string& conv,
                    const signalservice::Content& content);
  void send(const Cmd& cmd);
  // The path of "send" (no file) and "send_media".
  void sendCommon(const std::string& text, const std::string& path, const std::string& mime,
                  const Cmd& cmd);
  void markRead(const Cmd& cmd);
  void sendTyping(const Cmd& cmd);
  void sendReaction(const Cmd& cmd);
  // "message" for the row at once, whatever history the host has loaded.
  void emitNow(const msgRow& row);
  void reactErr(const Error& err, const Cmd& cmd);

  // ---- after-connect refreshes ----
  void afterConnect(const Context& cctx, const SignalClientPtr& client);
  void emitAccount();
  void refreshMe(const Context& cctx, const SignalClientPtr& client);
  void refreshKnownContacts(const Context& cctx, const SignalClientPtr& client);
  // Keeps what the record says of a contact. With `from`, only while that client is the bridge's:
  // what a dropped client read is not kept.
  void updateContact(const talvex::types::Recipient& r, const SignalClientPtr& from = nullptr);
  void syncGroups(const Context& cctx, const SignalClientPtr& client, bool onlyNew);
  bool refreshGroup(const Context& ctx, const SignalClientPtr& client, const std::string& groupID,
                    uint32_t revision);
  void fetchUnknownNames(const std::vector<std::string>& acis);

  // ---- conversation list and history ----
  std::optional<convState> conv(const std::string& id);
  // The list item of one conversation; mu held.
  Conversation convOut(const std::string& id, const convState& st);
  // The host record of one cached row; mu held.
  Message msgOut(const msgRow& row);
  void markDirty();
  // Every 2 s, re-sends the list when it changed and the connection is up; ends with the root
  // context or the bridge object. Holds the bridge only while it looks.
  static void listLoop(const std::weak_ptr<Orvane>& weak);
  void emitList();
  void listConversations(int64_t count, bool archive);
  void sendList(int64_t count, bool archive, bool pictures);
  void messages(const Cmd& cmd);
  void search(const std::string& text);

  // ---- new chats and group creation (nouveau.cpp, groupe.cpp) ----
  // "new": opens the chat with a service id, a username or a phone number, else searches.
  void newChat(const Cmd& cmd);
  // The account of a cleaned phone number: a known contact, else contact discovery.
  Result<talvex::types::ServiceID> resolvePhone(const Context& ctx, const SignalClientPtr& client,
                                                const std::string& number);
  // "create_group": creates a group with the account as administrator and opens it.
  void createGroup(const Cmd& cmd);
  // The service id of one member text: a service id or a phone number.
  Result<talvex::types::ServiceID> sidMembre(const Context& ctx, const SignalClientPtr& client,
                                             const std::string& text);
  // Takes or creates the state of a conversation, puts it back on the list and tells the host to
  // open it; fetches its picture in a task of its own. A person known by a PNI and without a
  // name gets `pniName`.
  void openConv(const std::string& id, const std::string& pniName);

  // ---- cache store ----
  // Opens the database, creates the cache tables, runs the client store's upgrade, loads the
  // cache. On failure nothing is kept open.
  Error openStore();
  // Fills convs and contacts from the tables (before any task uses them).
  void loadCache();
  void saveConv(const std::string& id, const convState& st);
  void delConv(const std::string& id);
  void saveContact(const std::string& aci, const contact& c);
  // Stores any value as JSON under the entry name.
  void saveKV(std::string_view k, const JVal& v);
  // The entry decoded into dst; false when missing or when it does not decode.
  template <class T>
  bool loadKV(std::string_view k, T& dst) {
    auto raw = loadKVText(k);
    return raw && decodeJson(*raw, dst);
  }
  std::optional<std::string> loadKVText(std::string_view k);
  Error putMsg(const msgRow& m);
  std::optional<msgRow> getMsg(const std::string& id);
  // The stored row, none when there is none (or it does not decode); an error when reading fails.
  Result<std::optional<msgRow>> findMsg(const std::string& id);
  // At most `limit` rows of the conversation, oldest first: the newest rows when beforeTime <= 0,
  // else the newest rows strictly before the row (beforeTime, beforeID) in (time, id) order (with
  // an empty beforeID: the rows at or before beforeTime).
  std::vector<msgRow> queryMsgs(const std::string& conv, int64_t beforeTime,
                                const std::string& beforeID, int64_t limit);
  // Up to 500 rows after `time` from others (not the account, not "admin", with a sender id).
  std::vector<msgRow> incomingSince(const std::string& conv, int64_t time);
  // Files every row of oldConv under newConv.
  void moveMsgs(const std::string& oldConv, const std::string& newConv);
  // Empties the four cache tables; every failure is reported.
  Error wipeStore();
  // Group ids of the account in the client store's group table.
  std::vector<std::string> knownGroups(const std::string& aci);

  // ---- message search ----
  // Answers "search_messages" for the host's text and limit.
  void searchMessages(const std::string& text, int64_t limit);

  Logger log() const { return ctx.logger(); }
  // The context of cache writes: the root's values, never cancelled.
  Context writeCtx() const { return ctx.withoutCancel(); }
  int64_t nowMs() const { return clock->unixMillis(); }
  // The time of a message we send, which is also its id: never the same twice (Clock::sendMillis).
  int64_t sendMs() const { return clock->sendMillis(); }
};

// Builds the bridge object and starts its conversation-list loop.
std::shared_ptr<Orvane> newOrvane(const Context& ctx, OrvaneDeps deps = {});

// A send failure as the host is shown it, keeping the failure as its cause.
Error explainSend(const Error& err);

// The French text of a linking failure, keeping the failure as its cause.
Error explainLink(const Error& err);

// A group id (44 characters) or the person's service id.
Result<ConvTarget> parseConv(const std::string& id);
// Whether a conversation id (or a member given to a command) names a group: a group id is 44
// characters of base64, a person's id is a service id.
bool isGroupID(std::string_view id);

// The display name of a contact: the first non-empty of nickname, contact name, profile name and
// phone number, trimmed.
std::string contactNameOf(const talvex::types::Recipient& r);

// The wait before retrying a failed start of the receive loops (attempt counted from 0).
Duration retryDelay(int64_t attempt);

}  // namespace brimsel::bridge
