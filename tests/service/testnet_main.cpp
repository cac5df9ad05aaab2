// brimsel-testnet: the test network as a program, to try brimsel-signal without a Signal account.
//
// It starts the test service on loopback with a test CA of its own and an account with its phone,
// writes the CA into the directory given as its argument (without one, into a temporary directory
// removed when it stops), and prints the environment to give brimsel-signal as shell "export" lines. Then it reads
// one control line at a time on its standard input ("help" lists them) and answers on its
// standard output. It stops at "quit" or at the end of its input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sardeq/zkgroup.h"
#include "test_peer.h"
#include "test_peer_groups.h"
#include "test_phone.h"
#include "testnet.h"

namespace {

using namespace brimsel;
using namespace brimsel::testnet;

// Printed as is by "help"; Control::run parses each command.
constexpr const char* kHelp =
    "link URL             the phone links the bridge from its QR text (sgnl://linkdevice?...)\n"
    "peer NAME            a new person on the network, with a profile named NAME\n"
    "send NAME TEXT       NAME sends TEXT to the account\n"
    "file NAME PATH [MIME] NAME sends the file at PATH to the account\n"
    "group NAME TITLE [MEMBER...]\n"
    "                     NAME makes the group TITLE (\"quoted\" with spaces) with the account and\n"
    "                     the MEMBERs, and announces it to them; prints the group's id\n"
    "gsend NAME GROUP TEXT\n"
    "                     NAME sends TEXT to GROUP (its id or its title)\n"
    "groups               the groups made here, with their members\n"
    "received NAME        what NAME received since the last time asked\n"
    "phone                what the account's phone received since the last time asked\n"
    "who                  the account and the people\n"
    "quit                 stops the network\n";

// Wall-clock milliseconds since the Unix epoch, used as message timestamps.
uint64_t nowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A shell word in single quotes.
std::string shellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), e.g. it's
    // becomes 'it'\''s'; everything else, spaces and $ included, stays literal.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The identifier of the group a content belongs to (standard base64), empty for none.
std::string groupOf(const Received& r) {
  auto fromMasterKey = [](const std::string& raw) -> std::string {
    sardeq::GroupMasterKey key{};
    // A master key of the wrong size, or one whose identifier cannot be derived, yields a marker
    // instead of an id, so the listing still goes on.
    if (raw.size() != key.size()) return "(unreadable group)";
    std::copy(raw.begin(), raw.end(), key.begin());
    auto id = sardeq::GroupIdentifierOf(key);
    return id ? base64Encode(*id) : "(unreadable group)";
  };
  if (r.content) {
    const auto& c = *r.content;
    // Data messages and edits carry the group's master key and the id is derived from it; typing
    // notices carry the id itself.
    if (c.has_datamessage() && c.datamessage().has_groupv2()) return fromMasterKey(c.datamessage().groupv2().masterkey());
    if (c.has_editmessage() && c.editmessage().datamessage().has_groupv2()) {
      return fromMasterKey(c.editmessage().datamessage().groupv2().masterkey());
    }
    if (c.has_typingmessage() && c.typingmessage().has_groupid()) return base64Encode(view(c.typingmessage().groupid()));
  }
  // Falls back to the group id given with the received item, and to an empty string when there is
  // none.
  return r.groupId ? base64Encode(*r.groupId) : "";
}

std::string describe(const Received& r, const std::map<std::string, std::string>& names) {
  std::string from = r.sender.String();
  // The sender's ACI is replaced by the name whose ACI matches; with no match the ACI string
  // stays.
  for (const auto& [name, aci] : names) {
    if (aci == from) from = name;
  }
  std::ostringstream out;
  out << "from " << from << "." << r.senderDevice << (r.sealed ? " (sealed)" : "") << ": ";
  // An item without content is reported as a delivery receipt.
  if (!r.content) {
    out << "delivery receipt";
    return out.str();
  }
  const auto& c = *r.content;
  if (c.has_datamessage()) {
    const auto& dm = c.datamessage();
    if (dm.has_reaction()) {
      out << "reaction " << dm.reaction().emoji();
    } else if (dm.has_groupv2() && !dm.has_body() && dm.attachments_size() == 0) {
      out << "group update (revision " << dm.groupv2().revision() << ")";
    } else {
      out << "message \"" << dm.body() << "\"";
      for (const auto& a : dm.attachments()) out << " [file " << a.contenttype() << ", " << a.size() << " bytes]";
    }
  } else if (c.has_editmessage()) {
    out << "edit to \"" << c.editmessage().datamessage().body() << "\"";
  } else if (c.has_syncmessage()) {
    const auto& sm = c.syncmessage();
    if (sm.has_sent()) {
      out << "sync copy of \"" << sm.sent().message().body() << "\"";
    } else if (sm.read_size() > 0) {
      out << "read sync of " << sm.read_size() << " message(s)";
    } else {
      out << "sync message";
    }
  } else if (c.has_receiptmessage()) {
    // Every receipt type other than READ is reported as "delivery".
    out << (c.receiptmessage().type() == signalservice::ReceiptMessage::READ ? "read" : "delivery")
        << " receipt of " << c.receiptmessage().timestamp_size() << " message(s)";
  } else if (c.has_typingmessage()) {
    out << (c.typingmessage().action() == signalservice::TypingMessage::STARTED ? "typing" : "stopped typing");
  } else if (c.has_senderkeydistributionmessage()) {
    out << "sender key";
  } else {
    out << "other content";
  }
  if (const std::string group = groupOf(r); !group.empty()) out << " in group " << group;
  return out.str();
}

// Keeps the peers and groups made during the session; a later command looks them up by the name or
// id printed when they were made.
class Control {
 public:
  Control(TestNet& net, TestPhone& phone) : net_(net), phone_(phone) {}

  // Runs one line; false at "quit".
  bool run(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    // A blank line does nothing and keeps the loop going.
    if (!(in >> word)) return true;
    if (word == "quit") return false;
    if (word == "help") {
      std::cout << kHelp;
    } else if (word == "link") {
      std::string url;
      in >> url;
      if (auto err = phone_.link(url)) {
        fail(err.message());
      } else {
        std::cout << "linked\n";
      }
    } else if (word == "peer") {
      std::string name;
      in >> name;
      // The comma expression prints the error and still returns true, so a failed command never
      // stops the loop.
      if (name.empty() || peers_.count(name)) return fail("a new name is needed"), true;
      auto peer = TestPeer::create(net_);
      if (!peer) return fail(peer.error().message()), true;
      // A profile named as the peer, as a person's app publishes one: the bridge reads it with
      // the profile key the peer's messages and groups carry, and names the peer by it.
      if (auto err = net_.publishProfile((*peer)->aci(), (*peer)->profileKey(), PlainProfile{.givenName = name})) {
        return fail(err.message()), true;
      }
      std::cout << "peer " << name << " " << (*peer)->aci().String() << " " << (*peer)->e164() << "\n";
      // Stored only once creation and profile publishing have both succeeded, so a failed "peer"
      // leaves the name free.
      peers_[name] = std::move(*peer);
    } else if (word == "send") {
      TestPeer* peer = named(in);
      std::string text;
      // The rest of the line, with leading spaces dropped, is the text, so it may contain spaces;
      // a missing peer was already reported by named.
      std::getline(in >> std::ws, text);
      if (peer) sendContent(*peer, textMessage(text, nowMillis()));
    } else if (word == "file") {
      TestPeer* peer = named(in);
      std::string path, mime;
      in >> path >> mime;
      if (!peer) return true;
      std::ifstream file(path, std::ios::binary);
      if (!file) return fail("cannot read " + path), true;
      const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // The attachment is uploaded before the message is sent; without a MIME word it is
      // application/octet-stream.
      auto pointer = uploadAttachmentApart(net_, data, mime.empty() ? "application/octet-stream" : mime);
      if (!pointer) return fail(pointer.error().message()), true;
      // Only the last component of the path is sent as the file name.
      pointer->set_filename(std::filesystem::path(path).filename().string());
      signalservice::Content c;
      const uint64_t ts = nowMillis();
      c.mutable_datamessage()->set_timestamp(ts);
      *c.mutable_datamessage()->add_attachments() = *pointer;
      sendContent(*peer, std::move(c));
    } else if (word == "group") {
      makeGroup(in);
    } else if (word == "gsend") {
      TestPeer* peer = named(in);
      if (!peer) return true;
      std::string key, text;
      in >> std::quoted(key);
      std::getline(in >> std::ws, text);
      const auto it = findGroup(key);
      if (it == groups_.end()) return fail("no group \"" + key + "\" (groups lists them)"), true;
      const PeerGroup& g = it->second.group;
      // Checked against the member list recorded when the group was made here.
      if (std::find(g.members.begin(), g.members.end(), peer->aci()) == g.members.end()) {
        return fail("that peer is not in the group"), true;
      }
      const uint64_t ts = nowMillis();
      if (auto err = PeerGroups(net_, *peer).send(g, textMessage(text, ts))) return fail(err.message()), true;
      std::cout << "sent at " << ts << " to group " << g.id << "\n";
    } else if (word == "groups") {
      if (groups_.empty()) std::cout << "nothing\n";
      for (const auto& [id, made] : groups_) std::cout << groupLine(made) << "\n";
    } else if (word == "received") {
      if (TestPeer* peer = named(in)) showReceived(*peer);
    } else if (word == "phone") {
      showReceived(phone_.device());
    } else if (word == "who") {
      std::cout << "account " << phone_.aci().String() << " " << phone_.account().e164 << "\n";
      for (const auto& [name, peer] : peers_) {
        std::cout << "peer " << name << " " << peer->aci().String() << " " << peer->e164() << "\n";
      }
    } else {
      fail("unknown command \"" + word + "\" (help lists them)");
    }
    // Flushed after every command so a program driving the standard streams sees each answer at
    // once.
    std::cout.flush();
    return true;
  }

 private:
  void fail(const std::string& why) { std::cout << "error: " << why << "\n"; }

  struct MadeGroup {
    PeerGroup group;
    std::string title;
  };

  // "group NAME TITLE [MEMBER...]": the group on the group server, with NAME as administrator.
  void makeGroup(std::istringstream& in) {
    TestPeer* creator = named(in);
    if (!creator) return;
    std::string title;
    // Fails when no word follows the name or when the quoted title is empty, as in "".
    if (!(in >> std::quoted(title)) || title.empty()) return fail("a title is needed");
    // The account is always a member, listed first, with its profile key.
    std::vector<GroupMemberSpec> members{{phone_.aci(), phone_.account().profileKey}};
    for (std::string name; in >> name;) {
      auto it = peers_.find(name);
      if (it == peers_.end()) return fail("no peer named \"" + name + "\"");
      // A creator named among the members is skipped, so it is not added twice.
      if (it->second.get() == creator) continue;
      members.push_back({it->second->aci(), it->second->profileKey()});
    }
    PeerGroups groups(net_, *creator);
    auto g = groups.create(title, members);
    if (!g) return fail(g.error().message());
    const std::string id = g->id;
    // Recorded before the announcement, so a group whose announcement fails still appears in
    // "groups" and can take "gsend".
    const auto& made = groups_[id] = MadeGroup{std::move(*g), title};
    // Announced as a phone announces a new group: a message of the group's first revision.
    signalservice::Content announcement;
    announcement.mutable_datamessage()->set_timestamp(nowMillis());
    if (auto err = groups.send(made.group, std::move(announcement))) {
      return fail("group " + id + " is made, but its announcement failed: " + err.message());
    }
    std::cout << groupLine(made) << "\n";
  }

  // The group by its id, else by its title.
  std::map<std::string, MadeGroup>::const_iterator findGroup(const std::string& key) const {
    // An id match wins over a title; among groups sharing a title, the first in id order is found.
    if (auto it = groups_.find(key); it != groups_.end()) return it;
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
      if (it->second.title == key) return it;
    }
    return groups_.end();
  }

  // "group ID "TITLE" MEMBER...", members by their names here.
  std::string groupLine(const MadeGroup& made) const {
    std::ostringstream out;
    out << "group " << made.group.id << " " << std::quoted(made.title);
    for (const auto& aci : made.group.members) out << " " << nameOf(aci);
    return out.str();
  }

  std::string nameOf(const UUID& aci) const {
    if (aci == phone_.aci()) return "account";
    for (const auto& [name, peer] : peers_) {
      if (peer->aci() == aci) return name;
    }
    // An ACI that is neither the account nor a peer is shown as its UUID string.
    return aci.String();
  }

  TestPeer* named(std::istringstream& in) {
    std::string name;
    in >> name;
    auto it = peers_.find(name);
    if (it == peers_.end()) {
      // The hint repeats the name typed, or NAME when none was given.
      fail("no peer named \"" + name + "\" (make one with: peer " + (name.empty() ? "NAME" : name) + ")");
      return nullptr;
    }
    return it->second.get();
  }

  void sendContent(TestPeer& peer, signalservice::Content content) {
    auto sent = peer.send(phone_.aci(), std::move(content));
    if (!sent) return fail(sent.error().message());
    // A non-200 answer still arrives as a successful result, so it is checked here and printed
    // with the service's body.
    if (sent->status != 200) return fail("the service answered " + std::to_string(sent->status) + " " + sent->body);
    std::cout << "sent at " << sent->timestamp << " to " << sent->devices.size() << " device(s)\n";
  }

  void showReceived(TestPeer& peer) {
    // Each call returns what arrived since the previous one, so "received" and "phone" show only
    // new items.
    auto got = peer.receive();
    if (!got) return fail(got.error().message());
    // "account" maps to the phone's ACI, so describe names messages from the account's own
    // devices.
    std::map<std::string, std::string> names{{"account", phone_.aci().String()}};
    for (const auto& [name, p] : peers_) names[name] = p->aci().String();
    if (got->empty()) std::cout << "nothing\n";
    for (const auto& r : *got) std::cout << describe(r, names) << "\n";
  }

  TestNet& net_;
  TestPhone& phone_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
  std::map<std::string, MadeGroup> groups_;  // by id
};

int run(int argc, char** argv) {
  std::filesystem::path dir;
  bool ownDir = false;
  // A given directory is created when missing and is kept after the network stops.
  if (argc > 1) {
    dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::cerr << "brimsel-testnet: cannot make " << dir << ": " << ec.message() << "\n";
      return 1;
    }
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brimsel-testnet-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory with
    // owner-only permissions.
    if (!::mkdtemp(tmpl.data())) {
      std::perror("brimsel-testnet: mkdtemp");
      return 1;
    }
    dir = tmpl;
    ownDir = true;
  }
  // A directory of our own making goes when the network stops.
  struct RemoveAtEnd {
    // A reference to dir, which is declared before this guard and so outlives it.
    const std::filesystem::path& dir;
    bool own;
    ~RemoveAtEnd() {
      std::error_code ec;
      // A failed removal is ignored; the program ends all the same.
      if (own) std::filesystem::remove_all(dir, ec);
    }
  } removeAtEnd{dir, ownDir};

  // Declared after removeAtEnd, so the network is destroyed first and the directory is removed
  // only once it has stopped.
  TestNet net;
  auto env = net.environment(dir);
  if (!env) {
    std::cerr << "brimsel-testnet: " << env.error().message() << "\n";
    return 1;
  }
  auto phone = TestPhone::create(net);
  if (!phone) {
    std::cerr << "brimsel-testnet: " << phone.error().message() << "\n";
    return 1;
  }

  std::cout << "# The test network runs on loopback; give brimsel-signal this environment:\n";
  for (const auto& [key, value] : *env) std::cout << "export " << key << "=" << shellWord(value) << "\n";
  // BRIMSEL_DATA lies inside the same directory, so removing a temporary directory also removes
  // the bridge's data.
  std::cout << "export BRIMSEL_DATA=" << shellWord((dir / "data").string()) << "\n";
  std::cout << "# account " << (*phone)->aci().String() << " " << (*phone)->account().e164
            << "; type help for the commands\n";
  std::cout.flush();

  Control control(net, **phone);
  std::string line;
  // The end of standard input stops the network just like "quit".
  while (std::getline(std::cin, line)) {
    if (!control.run(line)) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
