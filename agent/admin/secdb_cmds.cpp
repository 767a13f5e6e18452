/*
 * Serves the console's requests on the module's security-user and category databases and on
 * security passwords. A change handler copies one fixed-size record from the packet, turns it to
 * host order, ends its text fields, logs the request and passes the module gate. It then calls the
 * library operation with the gate's state and answers with a FIN or a failure text. The MudbChange
 * and McdbChange tables hold what differs between add, modify and delete, so one function serves
 * three commands. List replies stream whole records, turned to wire order, through a ReplyStream.
 */
#include "admin/secdb_cmds.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admin/reply.h"
#include "core/agentinfo.h"
#include "core/auth.h"
#include "core/session.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/spw.h"

namespace kv {
namespace {

constexpr int kMsgGetMuFailed = 10027;
constexpr int kMsgSendMuFailed = 10028;
constexpr int kMsgGetOneMuFailed = 10029;
constexpr int kMsgSendOneMuFailed = 10030;
constexpr int kMsgDelAllMuFailed = 10034;
constexpr int kMsgGetCatFailed = 10035;
constexpr int kMsgDelAllCatFailed = 10039;
constexpr int kMsgSopwFailed = 10015;
constexpr int kMsgBadSize = 10055;
constexpr int kMsgInitSecpassRefused = 10215;
constexpr int kMsgInitSecpassFailed = 10216;

template <class Rec>
std::string_view bytes_of(const Rec& r) {
  // Views the record's own bytes, sizeof r of them; send_records calls it only after to_net, so
  // what is sent is in wire order.
  return {reinterpret_cast<const char*>(&r), sizeof r};
}

// Text fields of a record from the console end inside the record.
void terminate_fields(MlsUserEntry& r) {
  r.name[sizeof r.name - 1] = '\0';
  r.group[sizeof r.group - 1] = '\0';
  r.home[sizeof r.home - 1] = '\0';
}

// Every user or category name that reaches a log line or a reply goes through peer_text here
// first.
std::string logged(const char* text) { return peer_text(text); }

// The module's name of category cid, "Unknown" when it has none.
std::string category_name(int cid) {
  MlsCategoryEntry m{};
  // The name is forced to end at its last byte, because the module's record may fill the field.
  if (_sys_get_mc(&m, cid) != 0) return "Unknown";
  m.name[sizeof m.name - 1] = '\0';
  return logged(m.name);
}

template <class Rec>
int send_records(Connection& c, int id, std::span<Rec> records, void (*to_net)(Rec&), bool log_sizes) {
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  if (log_sizes) agent_log("SEND_MCDB", LogLevel::Debug, "Category Size = %d", static_cast<int>(sizeof(Rec)));
  for (Rec& r : records) {
    // The debug line gives the pending total at the point where the next record would no longer
    // fit beside it within kFragmentMax.
    if (log_sizes && reply.pending() + sizeof r > kFragmentMax)
      agent_log("SEND_MCDB", LogLevel::Debug, "Sended Category Size Total = %d", static_cast<int>(reply.pending()));
    // Each record is converted just before it is added, so after a failed add the loop stops and
    // the later records stay in host order.
    to_net(r);
    const int sent = reply.add(bytes_of(r));
    // The first result other than 1 ends the list without finish() and is returned as it is.
    if (sent != 1) return sent;
  }
  if (log_sizes) agent_log("SEND_MCDB", LogLevel::Debug, "Category Size Total = %d", static_cast<int>(reply.pending()));
  return reply.finish();
}

// ---- security users ---------------------------------------------------------

int get_mudb_all(Connection& c, int id, int state) {
  constexpr const char* kTag = "GET_MUDB";
  agent_log(kTag, LogLevel::Debug, "Request for getting mls_user lists.");
  std::vector<MlsUserEntry> list;
  if (mudb_get_merged(list, state) < 0) {
    // errno is read at once, before any logging call can change it.
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgGetMuFailed),
                         library_error_reply(code));
  }
  const int count = static_cast<int>(list.size());
  agent_log(kTag, LogLevel::Debug, "Successfully get mls_user lists from kernel [nCount = %d].", count);
  // The must-set and locked bits as the security-password database holds
  // them, that database read once for the whole list.
  std::unordered_map<std::string, uint8_t> spw_flags;
  // spw_load and its reads may set errno; it is put back after them.
  const int before = errno;
  if (spw_load() == 1) {
    while (const SecPasswdEntry* pw = spw_next_record())
      spw_flags.emplace(std::string(pw->name, ::strnlen(pw->name, sizeof pw->name)), pw->flags);
    spw_close();
  }
  errno = before;  // a list without passwords is still a list
  for (MlsUserEntry& r : list) {
    // Users of the plain role keep the flags the module gave; any other user takes the flags of
    // its password record when there is one.
    if (r.role == kMuRolePlain) continue;
    // The name is ended inside its field so that find reads it as a C string.
    r.name[sizeof r.name - 1] = '\0';
    if (const auto pw = spw_flags.find(r.name); pw != spw_flags.end()) r.flags = pw->second;
  }
  const int sent = send_mudb(c, id, list);
  if (sent == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent mls_user lists [nCount = %d].", count);
  else
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgSendMuFailed));
  return sent;
}

int get_mudb_one(Connection& c, CommandPacket& packet, int state) {
  constexpr const char* kTag = "GET_MUDB";
  // The request must be exactly one record; any other length is refused with message 10055 and -1.
  if (packet.length != static_cast<int32_t>(sizeof(MlsUserEntry)))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgGetOneMuFailed),
                         message_reply(kMsgBadSize));
  MlsUserEntry rec;
  std::memcpy(&rec, packet.data.data(), sizeof rec);
  mudb_rec_to_host(rec);
  terminate_fields(rec);
  // An empty name is refused with 0, not -1, and with the same English text in the log and on the
  // console.
  if (rec.name[0] == '\0')
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s",
                         plain_reply("Cannot get mls_user information - User name is empty."));
  const std::string name = logged(rec.name);
  agent_log(kTag, LogLevel::Debug, "Request for getting information of one mls_user [%ld].", static_cast<long>(rec.uid));
  // mudb_get fills rec in place; on failure the log line carries the uid while the console reply
  // carries only the name.
  if (mudb_get(&rec, state) < 0) {
    const int code = errno;
    const ReplyText title = message_reply(kMsgGetOneMuFailed);
    const ReplyText reason = library_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s '%s' [%ld] : %s.", title.en, name.c_str(), static_cast<long>(rec.uid),
              reason.en);
    send_message(c, "%s '%s' : %s.", title.local, name.c_str(), reason.local);
    return -1;
  }
  agent_log(kTag, LogLevel::Debug, "Successfully get mls_user '%s' from kernel.", name.c_str());
  // The one record is sent as a one-element list under the request's id.
  const int sent = send_mudb(c, packet.cmd_id, std::span<MlsUserEntry>(&rec, 1));
  if (sent == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent information of one mls_user %s.", name.c_str());
  else
    agent_log(kTag, LogLevel::Debug, "%s %s.", message_text_en(kMsgSendOneMuFailed), name.c_str());
  return sent;
}

// One change of a security user: what differs between add, modify and delete.
struct MudbChange {
  const char* tag;
  const char* request;  // the request line
  int title;            // message of the failure replies
  // Takes the record and the gate's state; a negative result means failure, with errno holding the
  // reason.
  int (*apply)(MlsUserEntry*, int);
  const char* failed;  // the ERROR line: name, errno
};

// change_mudb picks its success line by comparing addresses with kAddMu and kModMu, so callers
// must pass these objects themselves; a copy gets the removal line.
constexpr MudbChange kAddMu{"ADD_MUDB", "Request for adding new mls_user : [USER=%s / ROLE=%d / LV=%d / CID=%d].",
                            10031, mudb_add, "Fail to add a user '%s'. [%d]"};
constexpr MudbChange kModMu{"MOD_MUDB", "Request for modifying mls_user : [USER=%s / ROLE=%d / LV=%d / CID=%d].",
                            10032, mudb_modify, "Fail to modify the label of a user '%s'. [%d]"};
constexpr MudbChange kDelMu{"DEL_MUDB", "Request for deleting mls_user : [USER=%s / ROLE=%d / LV=%d / CID=%d].",
                            10033, mudb_delete, "Fail to remove a user '%s'. [%d]"};

int change_mudb(Connection& c, CommandPacket& packet, const MudbChange& op) {
  // The size is checked before the gate, so a malformed record is refused with -1 even when the
  // module is not loaded.
  if (packet.length != static_cast<int32_t>(sizeof(MlsUserEntry)))
    return reply_failure(c, op.tag, LogLevel::Debug, -1, "%s. %s.", message_reply(op.title),
                         message_reply(kMsgBadSize));
  MlsUserEntry rec;
  std::memcpy(&rec, packet.data.data(), sizeof rec);
  mudb_rec_to_host(rec);
  terminate_fields(rec);
  const std::string name = logged(rec.name);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The request line is logged before the gate, so a request the gate refuses still leaves its
  // line.
  agent_log(op.tag, LogLevel::Debug, op.request, name.c_str(), rec.role, rec.level, rec.cid);
#pragma GCC diagnostic pop
  const int state = gate_loaded(c, op.tag, op.title);
  // gate_loaded has already replied; 0 ends the command.
  if (state < 0) return 0;
  char role[4] = {};
  // Role name and category name are read before apply, which gets rec by pointer.
  mls_role_name(rec.role, role);
  const std::string category = category_name(rec.cid);
  const int r = op.apply(&rec, state);
  if (r < 0) {
    const int code = errno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The ERROR line gives the raw errno number; the console gets the library's text for it in the
    // session language.
    agent_log(op.tag, LogLevel::Error, op.failed, name.c_str(), code);
#pragma GCC diagnostic pop
    const ReplyText title = message_reply(op.title);
    const ReplyText reason = library_error_reply(code);
    send_message(c, "%s %s : %s.", title.local, name.c_str(), reason.local);
    return r;
  }
  if (&op == &kAddMu)
    return reply_done(c, op.tag, "New Security User [%s] is successfully added with [%s/%s/%d].", name.c_str(),
                      category.c_str(), role, rec.level);
  if (&op == &kModMu)
    return reply_done(c, op.tag, "Security Label of user [%s] is modified to [Role=%s, Category=%s, Level=%d].",
                      name.c_str(), role, category.c_str(), rec.level);
  return reply_done(c, op.tag, "Security User [%s] is removed from MLS User DB.", name.c_str());
}

// ---- categories -------------------------------------------------------------

// The depth a console record gives may index its chain only inside it.
bool depth_in_chain(const MlsCategoryEntry& r) { return r.depth >= 0 && r.depth <= kCategoryMaxDepth; }

// Refuses with -1 and the agent's invalid-inquiry text after the title and the name.
int refuse_category(Connection& c, const char* tag, int title, const char* name) {
  return reply_failure(c, tag, LogLevel::Debug, -1, "%s %s : %s.", message_reply(title), name,
                       agent_error_reply(static_cast<int>(AgentError::kInvalidInquiry)));
}

bool read_category_request(CommandPacket& packet, MlsCategoryEntry& rec) {
  // Anything but exactly one record is refused; only the name field is ended, every other field
  // stays as the console sent it.
  if (packet.length != static_cast<int32_t>(sizeof(MlsCategoryEntry))) return false;
  std::memcpy(&rec, packet.data.data(), sizeof rec);
  mcdb_rec_to_host(rec);
  rec.name[sizeof rec.name - 1] = '\0';
  return true;
}


// One change of a category: what differs between add, rename and delete.
enum class CatChange { kAdd, kModify, kDelete };
struct McdbChange {
  CatChange kind;
  const char* tag;
  int title;  // message of the failure replies
  int (*apply)(MlsCategoryEntry*, int);
  const char* failed;  // the ERROR line
};
// Unlike the user table, change_mcdb chooses its behaviour by the kind field, so these objects may
// be copied.
constexpr McdbChange kAddCat{CatChange::kAdd, "ADD_MCDB", 10036, mcdb_add, "Fail to add a category '%s'."};
constexpr McdbChange kModCat{CatChange::kModify, "MOD_MCDB", 10037, mcdb_modify, "Fail to rename a category '%s'."};
constexpr McdbChange kDelCat{CatChange::kDelete, "DEL_MCDB", 10038, mcdb_delete, "Fail to remove a category '%s'."};

// Adding and removing read the chain at the console's depth; a replaced
// record is stored as it comes, so all of it must be a category.
bool request_usable(const McdbChange& op, const MlsCategoryEntry& r) {
  return op.kind == CatChange::kModify ? mcdb_entry_valid(r) == 1 : depth_in_chain(r);
}

int change_mcdb(Connection& c, CommandPacket& packet, const McdbChange& op) {
  MlsCategoryEntry rec;
  if (!read_category_request(packet, rec))
    return reply_failure(c, op.tag, LogLevel::Debug, -1, "%s. %s.", message_reply(op.title),
                         message_reply(kMsgBadSize));
  const std::string name = logged(rec.name);
  // The usability check comes before the request is logged or the gate is read; a refused record
  // leaves only the refusal line.
  if (!request_usable(op, rec)) return refuse_category(c, op.tag, op.title, name.c_str());
  char detail[128];
  if (op.kind == CatChange::kAdd) {
    // An added category's parent is the chain entry at its own depth: depth 2 logs chain[2]; a
    // depth above 14 logs -1.
    const int parent = rec.depth > 14 ? -1 : rec.chain[rec.depth];
    std::snprintf(detail, sizeof detail, " [PCID=%d / CAT=%s]", parent, name.c_str());
    agent_log(op.tag, LogLevel::Debug, "Request for adding new mls_category :%s.", detail);
  } else {
    std::snprintf(detail, sizeof detail, " [CID=%d / CAT=%s]", rec.cid, name.c_str());
    agent_log(op.tag, LogLevel::Debug, "Request for %s mls_category :%s.",
              op.kind == CatChange::kModify ? "modifying" : "deleting", detail);
  }
  // detail goes to the gate, so its refusal log line names the record.
  const int state = gate_loaded(c, op.tag, op.title, detail);
  if (state < 0) return 0;
  // The name the log gives beside the request's: the parent added to, the
  // name before a rename, the parent removed from (ROOT has none).
  std::string other = "Unknown";
  if (op.kind != CatChange::kDelete)
    other = category_name(rec.cid);
  else if (rec.depth > 0)
    other = category_name(rec.chain[rec.depth - 1]);
  const int r = op.apply(&rec, state);
  if (r < 0) {
    const int code = errno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A failed rename is logged under the name from before the change; add and delete use the
    // request's name.
    agent_log(op.tag, LogLevel::Error, op.failed, (op.kind == CatChange::kModify ? other : name).c_str());
#pragma GCC diagnostic pop
    const ReplyText title = message_reply(op.title);
    send_message(c, "%s %s : %s.", title.local, name.c_str(), library_error_reply(code).local);
    return r;
  }
  switch (op.kind) {
    case CatChange::kAdd:
      return reply_done(c, op.tag, "A Category [%s(%d)] is added to parent [%s].", name.c_str(), rec.cid,
                        other.c_str());
    case CatChange::kModify:
      return reply_done(c, op.tag, "A Category [%s] is renamed to [%s(%d)].", other.c_str(), name.c_str(), rec.cid);
    case CatChange::kDelete:
      break;
  }
  return reply_done(c, op.tag, "A Category [%s(%d)] is removed from parent [%s].", name.c_str(), rec.cid,
                    other.c_str());
}

// DEL_MUALL and DEL_CATALL: the whole database back to its start.
int reset_all(Connection& c, const char* tag, const char* request, int title, int (*reset)(int state),
              const char* done) {
  agent_log(tag, LogLevel::Debug, "%s", request);
  const int state = gate_loaded(c, tag, title);
  if (state < 0) return 0;
  // reset receives the gate's state; on failure its own negative result is returned after an ERROR
  // line.
  const int r = reset(state);
  if (r < 0) {
    const int code = errno;
    return reply_failure(c, tag, LogLevel::Error, r, "%s : %s.", message_reply(title), library_error_reply(code));
  }
  return reply_done(c, tag, "%s", done);
}

}  // namespace

int send_mudb(Connection& c, int id, std::span<MlsUserEntry> records) {
  // The user list is sent without the size lines; only categories log them.
  return send_records(c, id, records, mudb_rec_to_net, false);
}

int send_mcdb(Connection& c, int id, std::span<MlsCategoryEntry> records) {
  return send_records(c, id, records, mcdb_rec_to_net, true);
}

int do_get_mudb(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_MUDB";
  agent_log(kTag, LogLevel::Debug, "Request for getting mls_user lists.");
  // The gate comes before the length is looked at, so both the list and the single lookup need the
  // module loaded.
  const int state = gate_loaded(c, kTag, kMsgGetMuFailed);
  if (state < 0) return 0;
  // An empty request asks for the whole list; any other length must be a single record, which
  // get_mudb_one checks.
  return packet.length == 0 ? get_mudb_all(c, packet.cmd_id, state) : get_mudb_one(c, packet, state);
}

int do_add_mudb(Connection& c, CommandPacket& packet, SessionContext&) { return change_mudb(c, packet, kAddMu); }
int do_mod_mudb(Connection& c, CommandPacket& packet, SessionContext&) { return change_mudb(c, packet, kModMu); }
int do_del_mudb(Connection& c, CommandPacket& packet, SessionContext&) { return change_mudb(c, packet, kDelMu); }

int do_del_all_mudb(Connection& c, CommandPacket&, SessionContext&) {
  return reset_all(c, "DEL_ALL_MUDB", "Request for deleting all mls_user.", kMsgDelAllMuFailed, mudb_reset_all,
                   "All security users are successfully removed from MLS User DB.");
}

int do_init_secpass(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "INIT_SECPASS";
  agent_log(kTag, LogLevel::Debug, "Request for initializing security password.");
  const int state = gate_loaded(c, kTag, kMsgInitSecpassRefused);
  if (state < 0) return 0;
  // A name a NUL would cut names another user: refused, never reset.
  std::string_view text;
  // whole is false when a NUL comes before the end; that empty text is refused as a bad format,
  // while a truly empty request is refused as empty.
  const bool whole = packet_text(packet, text);
  if (text.empty()) {
    const ReplyText title = message_reply(kMsgInitSecpassRefused);
    const ReplyText reason =
        agent_error_reply(static_cast<int>(whole ? AgentError::kRequestEmpty : AgentError::kBadRequestFormat));
    agent_log(kTag, LogLevel::Debug, "%s - %s.", title.en, reason.en);
    send_message(c, "%s\n - %s.", title.local, reason.local);
    return 0;
  }
  const std::string name(text);
  // spw_reset gives 1 on success, and errno is read right after any other result.
  const int r = spw_reset(name.c_str());
  // 0 is a record not written whole: kvpasswd was left as it was.
  if (r != 1) {
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s : %s.", message_reply(kMsgInitSecpassFailed),
                         library_error_reply(code));
  }
  return reply_done(c, kTag, "Security Password of [%s] is initialized.", logged(name.c_str()).c_str());
}

int do_get_mcdb(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_MCDB";
  agent_log(kTag, LogLevel::Debug, "Request for getting mls_category lists.");
  const int state = gate_loaded(c, kTag, kMsgGetCatFailed);
  if (state < 0) return 0;
  std::vector<MlsCategoryEntry> list;
  // A negative result leaves errno as the reason of the failure reply.
  if (mcdb_get_all(list, state) < 0) {
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgGetCatFailed),
                         library_error_reply(code));
  }
  agent_log(kTag, LogLevel::Debug, "Successfully get mls_category lists from kernel. [nCount = %d]",
            static_cast<int>(list.size()));
  const int sent = send_mcdb(c, packet.cmd_id, list);
  if (sent == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent mls_category lists.");
  else
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgGetCatFailed));
  return sent;
}

int do_add_mcdb(Connection& c, CommandPacket& packet, SessionContext&) { return change_mcdb(c, packet, kAddCat); }
int do_mod_mcdb(Connection& c, CommandPacket& packet, SessionContext&) { return change_mcdb(c, packet, kModCat); }
int do_del_mcdb(Connection& c, CommandPacket& packet, SessionContext&) { return change_mcdb(c, packet, kDelCat); }

int do_del_all_mcdb(Connection& c, CommandPacket&, SessionContext&) {
  return reset_all(c, "DEL_ALL_MCDB", "Request for deleting all category.", kMsgDelAllCatFailed,
                   [](int) { return mcdb_create_default(); }, "All Categories are successfully removed.");
}

int do_ch_sopw(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "CH_SOPW";
  // Forces ends at bytes 15 and 31: the old password is at most 15 characters in bytes 0 to 15,
  // the new one at most 15 in bytes 16 to 31, whatever the console filled in.
  packet.data[15] = '\0';
  packet.data[31] = '\0';
  const char* old_password = packet.data.data();
  const char* new_password = packet.data.data() + 16;
  // Only the caller's own record: the user of its own session slot.
  std::string user;
  std::string address;
  const int own = own_session_slot();
  auto slots = session_slots();
  // A negative slot or one beyond the table leaves user empty, which is refused below.
  if (own >= 0 && static_cast<std::size_t>(own) < slots.size()) {
    const SessionSlot& s = slots[static_cast<std::size_t>(own)];
    user.assign(s.user, ::strnlen(s.user, sizeof s.user));
    address.assign(s.address, ::strnlen(s.address, sizeof s.address));
  }
  int r = -1;
  if (user.empty()) {
    // ENOENT gives the failure path a reason when the caller has no user.
    errno = ENOENT;
  } else if (spw_init_paths() == 1) {
    // One hold of kvpasswd's write lock from the check of the old password
    // to the rewrite: nothing another writer changes in between is lost.
    const PfListLock lock(spw_db_path());
    // r stays -1 when the lock is not held, so the change is not tried without it.
    if (lock.held()) r = change_security_password(user.c_str(), old_password, new_password);
  }
  if (r == 1) return reply_done(c, kTag, "Security Password of [%s] is successfully changed by [%s].",
                                logged(user.c_str()).c_str(), address.c_str());
  const int code = errno;
  const ReplyText title = message_reply(kMsgSopwFailed);
  agent_log(kTag, LogLevel::Error, "%s by '%s' from '%s' : %s.", title.en, logged(user.c_str()).c_str(),
            address.c_str(), library_error_reply(code).en);
  // The console gets only the title; user, address and reason go to the log alone.
  send_message(c, "%s.", title.local);
  return 0;
}

}  // namespace kv
