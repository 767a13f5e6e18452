/*
 * Turns each _sys_* call into one request over a Unix stream socket, whose path comes from
 * KV_KMOD_SOCK or a default. A request is a KmodRequest header (op, four int arguments, payload
 * length, reply room) followed by the payload. The answer is a KmodReply header and at most that
 * room in bytes. kmod_exchange does the socket work. kmod_raw_call turns any failed exchange into
 * lerr::kModuleNotLoaded, and kmod_call moves the reply's error into errno. The templates check
 * sizes and pointers, and copy an answer into the caller's records only when its length matches.
 */
#include "kv/kmod.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/kmod_proto.h"
#include "kv/seams.h"

namespace kv {

namespace {

namespace op = kmod_op;

// A module that does not answer in this time counts as not loaded: a
// stalled module must not hang every caller.
constexpr int kCallTimeoutSeconds = 2;

// A test may give a slow stand-in more time for a request that moves a
// whole payload's worth on a loaded machine.
int call_timeout_seconds() {
  // Only a whole decimal from 1 to 600 counts: "30" gives 30 seconds, while "30s" or "0" keeps the
  // default of 2.
  if (const char* v = seam_env("KV_TEST_KMOD_TIMEOUT")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end == '\0' && n > 0 && n <= 600) return static_cast<int>(n);
  }
  return kCallTimeoutSeconds;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. Interrupted sends are
// retried and short sends continued.
bool send_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A peer that closes before len bytes arrive gives ECONNRESET. A receive timeout comes back as a
// recv error and ends the loop with false.
bool recv_all(int fd, void* data, size_t len) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A null pointer gives an empty span whatever n is, so an absent payload sends nothing.
template <class T>
std::span<const std::byte> in_bytes(const T* p, size_t n = 1) {
  return std::as_bytes(std::span<const T>(p, p ? n : 0));
}

template <class T>
std::span<std::byte> out_bytes(T* p, size_t n = 1) {
  return std::as_writable_bytes(std::span<T>(p, p ? n : 0));
}

// How many records of one size a buffer of n may carry in one exchange.
size_t cap_records(int n, size_t size) {
  // A count of 0 or below gives 0, and the result never exceeds what one payload holds.
  if (n <= 0) return 0;
  return std::min(static_cast<size_t>(n), kKmodMaxPayload / size);
}

// Records the caller hands in: n of them, n >= 0, and a payload that fits.
template <class T>
bool records_fit(int n) {
  return n >= 0 && static_cast<size_t>(n) <= kKmodMaxPayload / sizeof(T);
}

// Records into buf, room for capacity of them; the module's count, which
// must not exceed that room.
template <class T>
int fill_records(int opnum, int32_t a2, int32_t a3, T* buf, int capacity) {
  // cap, not capacity, is sent as the reply room, so the module can never be asked for more
  // records than fit in one payload.
  const size_t cap = cap_records(capacity, sizeof(T));
  uint32_t got = 0;
  const int r = kmod_call(opnum, 0, a2, a3, 0, {}, out_bytes(buf, cap), &got);
  if (r == -1) return -1;
  // Any negative answer other than -1 is not a count.
  if (r < 0) return err_set(EPROTO);
  if (static_cast<size_t>(r) > cap) return err_set(EOVERFLOW);
  // The reply must carry at least r whole records: r = 3 with only two records' worth of bytes
  // gives EPROTO.
  if (static_cast<size_t>(r) * sizeof(T) > got) return err_set(EPROTO);
  return r;
}

// A list operation: at most n records into buf; the number written.
template <class T>
int list_op(int opnum, int32_t a2, T* buf, int n) {
  // n of 0 or below with a null buf is allowed; the room is then 0 and nothing is received.
  if (n > 0 && buf == nullptr) return err_set(EFAULT);
  return fill_records(opnum, a2, n, buf, n);
}

// A list operation whose count replaces the caller's n (ops 16, 20, 24).
template <class T>
int list_into(int opnum, T* buf, int* n) {
  // *n is the room on entry and the number received on return.
  if (buf == nullptr || n == nullptr || *n <= 0) return err_set(EINVAL);
  const int r = list_op(opnum, 0, buf, *n);
  if (r < 0) return -1;
  *n = r;
  return 0;
}

// A load operation: n records of T in.
template <class T>
int load_op(int opnum, const T* recs, int n) {
  if (!records_fit<T>(n)) return err_set(EINVAL);
  return kmod_call(opnum, 0, 0, n, 0, in_bytes(recs, static_cast<size_t>(n)));
}

// An operation that takes one record and fills nothing.
template <class T>
int record_op(int opnum, const T* rec) {
  if (rec == nullptr) return err_set(EFAULT);
  return kmod_call(opnum, 0, 0, 0, 0, in_bytes(rec));
}

// An operation that only fills one record (ops 1, 4, 7, 15, 19); the
// caller's record changes only with a whole answer.
template <class T>
int record_out(int opnum, int32_t a3, T* rec) {
  // a3 carries the record size or a key such as a uid or cid. A reply of any length other than
  // sizeof(T) gives EPROTO and leaves *rec unchanged.
  if (rec == nullptr) return err_set(EINVAL);
  T back{};
  uint32_t got = 0;
  const int r = kmod_call(opnum, 0, 0, a3, 0, {}, out_bytes(&back), &got);
  if (r != 0) return r;
  if (got != sizeof(T)) return err_set(EPROTO);
  *rec = back;
  return 0;
}

// An operation that sends one record and takes the same record back.
template <class T>
int record_io(int opnum, T* rec) {
  // The record travels both ways: the caller's copy is the question and, only after a whole
  // answer, the reply.
  if (rec == nullptr) return err_set(EFAULT);
  T back{};
  uint32_t got = 0;
  const int r = kmod_call(opnum, 0, 0, 0, 0, in_bytes(rec), out_bytes(&back), &got);
  if (r != 0) return r;
  if (got != sizeof(T)) return err_set(EPROTO);
  *rec = back;
  return 0;
}

// Loads of ops 26 and 28: a refusal may come as the errno value itself.
template <class T>
int load_answer_in_errno(int opnum, const T* recs, int n) {
  // A reply other than 0 or -1 is taken as the errno itself: an answer of 13 gives -1 with errno
  // 13.
  if (recs == nullptr) return -1;
  if (!records_fit<T>(n)) return err_set(EINVAL);
  const int r = kmod_call(opnum, 0, 0, n, 0, in_bytes(recs, static_cast<size_t>(n)));
  if (r == 0) return 0;
  if (r != -1) errno = r;
  return -1;
}

// type 0 to 2 picks one of three opcodes; any other type gives -1, which the callers turn into
// EINVAL.
int alsvc_opnum(const int32_t (&ops)[3], int type) {
  if (type < 0 || type > 2) return -1;
  return ops[type];
}

// Only a not-loaded answer, either from a failed exchange or from the module itself, counts as
// absent; any other error counts as present.
bool module_present() {
  const int32_t args[4] = {0, 0, 0, 0};
  int err = 0;
  const int r = kmod_raw_call(kKmodCtlProbe, args, {}, {}, nullptr, &err);
  return !(r == -1 && err == lerr::kModuleNotLoaded);
}

// Counts the sets, lists as many as one payload holds, and returns the count of the set with this
// id. Returns 0 when no listed set has it, and passes a count of 0 or -1 straight through.
int alsvc_count_entries(int type, int id) {
  if (id < 0) return err_set(EINVAL);
  const int n = _sys_count_alsvc(type);
  if (n <= 0) return n;
  std::vector<ServiceRuleSet> sets(cap_records(n, sizeof(ServiceRuleSet)));
  const int got = _sys_list_alsvc(type, static_cast<int>(sets.size()), sets.data());
  if (got < 0) return -1;
  for (int i = 0; i < got; ++i) {
    if (sets[static_cast<size_t>(i)].id == id) return sets[static_cast<size_t>(i)].count;
  }
  return 0;
}

}  // namespace

// --- transport --------------------------------------------------------------

std::string kmod_socket_path() {
  if (const char* env = seam_env("KV_KMOD_SOCK")) return env;
  return kKmodDefaultSocket;
}

bool kmod_exchange(const std::string& socket, int32_t opnum, const int32_t arg[4], std::span<const std::byte> in,
                   std::span<std::byte> out, KmodReply* reply, int timeout_seconds) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for a terminating NUL; sa is zeroed, so the copied path ends with one.
  if (socket.empty() || socket.size() >= sizeof(sa.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (in.size() > kKmodMaxPayload || out.size() > kKmodMaxPayload) {
    errno = EINVAL;
    return false;
  }
  std::memcpy(sa.sun_path, socket.data(), socket.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (timeout_seconds > 0) {
    const timeval tv{timeout_seconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  int rc;
  // connect is retried when a signal interrupts it.
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;

  KmodRequest rq{};
  rq.magic = kKmodMagic;
  rq.op = opnum;
  // A null arg sends four zeros.
  for (int i = 0; i < 4; ++i) rq.arg[i] = arg != nullptr ? arg[i] : 0;
  rq.in_len = static_cast<uint32_t>(in.size());
  rq.out_cap = static_cast<uint32_t>(out.size());
  if (!send_all(fd.get(), &rq, sizeof(rq))) return false;
  if (!in.empty() && !send_all(fd.get(), in.data(), in.size())) return false;

  KmodReply rp{};
  if (!recv_all(fd.get(), &rp, sizeof(rp))) return false;
  // A reply claiming more bytes than the room gives EPROTO before anything is read into out.
  if (rp.magic != kKmodMagic || rp.out_len > out.size()) {
    errno = EPROTO;
    return false;
  }
  // Bytes of out beyond rp.out_len are left as they were.
  if (rp.out_len > 0 && !recv_all(fd.get(), out.data(), rp.out_len)) return false;
  *reply = rp;
  return true;
}

int kmod_raw_call(int opnum, const int32_t arg[4], std::span<const std::byte> in, std::span<std::byte> out,
                  uint32_t* out_len, int* err) {
  const auto answer = [&](int e, uint32_t n) {
    if (err != nullptr) *err = e;
    if (out_len != nullptr) *out_len = n;
  };
  if (in.size() > kKmodMaxPayload || out.size() > kKmodMaxPayload) {
    answer(EINVAL, 0);
    return -1;
  }
  // errno is restored after a good exchange, so kmod_call's callers see only the errors the module
  // reports.
  const int saved_errno = errno;
  KmodReply rp{};
  if (!kmod_exchange(kmod_socket_path(), opnum, arg, in, out, &rp, call_timeout_seconds())) {
    // Every transport failure, whether no socket, a timeout or a bad magic, reads as a module that
    // is not loaded.
    answer(lerr::kModuleNotLoaded, 0);
    return -1;
  }
  errno = saved_errno;
  seam_kill_point();  // a test may stop a change right after any module call
  // err carries the module's code only when its answer is -1.
  answer(rp.ret == -1 ? rp.err : 0, rp.out_len);
  // The module's answer passes through as is, so it may be a count rather than 0.
  return rp.ret;
}

int kmod_call(int opnum, int32_t a1, int32_t a2, int32_t a3, int32_t a4, std::span<const std::byte> in,
              std::span<std::byte> out, uint32_t* out_len) {
  const int32_t args[4] = {a1, a2, a3, a4};
  int err = 0;
  uint32_t got = 0;
  const int r = kmod_raw_call(opnum, args, in, out, &got, &err);
  if (out_len != nullptr) *out_len = got;
  // errno changes only for an answer of -1; counts and other answers leave it as it was.
  if (r == -1) errno = err;
  return r;
}

// --- presence, state, information -----------------------------------------

int KV_Checkmodule(int flag) {
  // Returns 1 when the module answers. Otherwise a nonzero flag gives 0, and flag 0 hands the
  // not-loaded code to err_fatal.
  if (module_present()) return 1;
  if (flag != 0) return 0;
  errno = lerr::kModuleNotLoaded;
  err_fatal("%s", "");
}

int kmod_get_state() {
  if (KV_Checkmodule(1) == 0) return kModNotLoaded;
  ModuleInfo mi{};
  mi.state = kModPreset;
  if (_sys_get_modinfo(&mi) != 0) return -1;
  return mi.state;
}

int kmod_get_info(ModuleInfo* info) {
  if (info == nullptr) return err_set(EINVAL);
  *info = ModuleInfo{};
  // A module that is not loaded is a success: the state kModNotLoaded with every other field
  // zeroed.
  if (KV_Checkmodule(1) == 0) {
    info->state = kModNotLoaded;
    return 0;
  }
  info->state = kModPreset;
  return _sys_get_modinfo(info) == 0 ? 0 : -1;
}

int kmod_version_judge(const char* version) {
  if (version == nullptr) return -1;
  const char* dot = std::strrchr(version, '.');
  if (dot == nullptr) return -1;
  // The text after the last '.' read as a decimal number, as atoi reads it
  // (leading blanks and a sign allowed, no digits: 0).
  const long long minor = std::strtoll(dot + 1, nullptr, 10);
  // "3.0.6" gives 0. "3.0.7" gives 1 (odd), and "3.0.4" gives 1 (below 6). "3.0.x" reads as 0 and
  // gives 1.
  return (minor < 6 || minor % 2 != 0) ? 1 : 0;
}

int kmod_version_unsupported() {
  if (KV_Checkmodule(1) == 0) return -1;
  ModuleInfo mi{};
  mi.state = kModPreset;
  if (_sys_get_modinfo(&mi) != 0) return -1;
  // The version field may fill its array without a NUL; the buffer one byte longer and zeroed ends
  // the text.
  char text[sizeof(mi.version) + 1] = {};
  std::memcpy(text, mi.version, sizeof(mi.version));
  return kmod_version_judge(text);
}

// --- module control and options --------------------------------------------

int _sys_start_module(const ModuleInfo* info) {
  if (info == nullptr) return err_set(EINVAL);
  // The record's size travels as a3 beside the record itself.
  return kmod_call(op::kStartModule, 0, 0, sizeof(ModuleInfo), 0, in_bytes(info));
}

int _sys_get_modinfo(ModuleInfo* info) {
  return record_out(op::kGetModinfo, sizeof(ModuleInfo), info);
}

int _sys_stop_module() { return kmod_call(op::kStopModule, 0, 0, 0, 0); }

int _sys_get_options(OptionArray* opts) { return record_out(op::kGetOptions, sizeof(OptionArray), opts); }

int _sys_get_featflags(FeatureFlags* flags) {
  return record_out(op::kGetFeatflags, sizeof(FeatureFlags), flags);
}

int _sys_set_options(const OptionArray* opts) {
  if (opts == nullptr) return err_set(EINVAL);
  return kmod_call(op::kSetOptions, 0, 0, sizeof(OptionArray), 0, in_bytes(opts));
}

int _sys_set_opmode(const ModuleInfo* info) {
  if (info == nullptr) return err_set(EINVAL);
  (void)kmod_call(op::kSetOpmode, 0, 0, 0, 0, in_bytes(info));  // its callers read the mode back
  return 0;
}

// --- security users and categories -----------------------------------------

int _sys_count_mu() { return kmod_call(op::kCountMu, 0, 0, 0, 0); }

// The uid travels as a3, and the matching record comes back.
int _sys_get_mu(MlsUserEntry* rec, int uid) { return record_out(op::kGetMu, uid, rec); }

int _sys_list_mu(MlsUserEntry* buf, int* n) { return list_into(op::kListMu, buf, n); }

int _sys_load_mu(const MlsUserEntry* recs, int n) {
  // A count of 0 or a null array is refused before any request.
  if (recs == nullptr || n == 0) return err_set(EINVAL);
  return load_op(op::kLoadMu, recs, n);
}

int _sys_count_mc() { return kmod_call(op::kCountMc, 0, 0, 0, 0); }

int _sys_get_mc(MlsCategoryEntry* rec, int cid) {
  if (cid < 0) return err_set(EINVAL);
  return record_out(op::kGetMc, cid, rec);
}

int _sys_list_mc(MlsCategoryEntry* buf, int* n) { return list_into(op::kListMc, buf, n); }

int _sys_load_mc(const MlsCategoryEntry* recs, int n) {
  if (recs == nullptr || n == 0) return err_set(EINVAL);
  return load_op(op::kLoadMc, recs, n);
}

// --- kernel log, command lists, su list ------------------------------------

int _sys_read_klog(KernelLogRecord* buf, int* n) { return list_into(op::kReadKlog, buf, n); }

int _sys_load_rstcmd(const RestrictedCommandEntry* recs, int n) {
  return load_answer_in_errno(op::kLoadRstcmd, recs, n);
}

// Refusals may arrive as the errno value in the answer; see load_answer_in_errno.
int _sys_load_sulist(const SuListEntry* recs, int n) { return load_answer_in_errno(op::kLoadSulist, recs, n); }

int _sys_get_permitcmd(AllowedCommandEntry* recs, int capacity) {
  if (recs == nullptr || capacity < 0) return err_set(EINVAL);
  // The operation names no count: the room travels as the reply's limit.
  return fill_records(op::kGetPermitcmd, 0, 0, recs, capacity);
}

int _sys_load_permitcmd(const AllowedCommandEntry* recs, int n) {
  // n is checked against the payload limit by load_op.
  if (recs == nullptr) return err_set(EINVAL);
  return load_op(op::kLoadPermitcmd, recs, n);
}

// --- file ACLs ---------------------------------------------------------------

namespace {

// Header and its rules in one payload (ops 29, 30).
int facl_set_op(int opnum, const FileAclEntry* entry, const FileAclRule* rules) {
  // Sends the header followed by rule_count rules in one payload; a negative rule_count sends the
  // header alone. A header plus rules beyond the payload limit is refused with EINVAL by
  // kmod_raw_call.
  if (entry == nullptr) return err_set(EFAULT);
  const int count = std::max(entry->rule_count, 0);
  if (count > 0 && rules == nullptr) return err_set(EFAULT);
  if (!records_fit<FileAclRule>(count)) return err_set(EINVAL);
  std::vector<std::byte> in;
  const auto h = in_bytes(entry);
  const auto r = in_bytes(rules, static_cast<size_t>(count));
  in.insert(in.end(), h.begin(), h.end());
  in.insert(in.end(), r.begin(), r.end());
  return kmod_call(opnum, 0, 0, 0, 0, in);
}

}  // namespace

int _sys_add_facl(const FileAclEntry* entry, const FileAclRule* rules) {
  return facl_set_op(op::kAddFacl, entry, rules);
}
int _sys_mod_facl(const FileAclEntry* entry, const FileAclRule* rules) {
  return facl_set_op(op::kModFacl, entry, rules);
}
int _sys_del_facl(const FileAclEntry* entry) { return record_op(op::kDelFacl, entry); }
int _sys_count_facl() { return kmod_call(op::kCountFacl, 0, 0, 0, 0); }
int _sys_list_facl(FileAclEntry* buf, int n) { return list_op(op::kListFacl, 0, buf, n); }
int _sys_get_facl(FileAclEntry* entry) { return record_io(op::kGetFacl, entry); }
int _sys_clear_facl() { return kmod_call(op::kClearFacl, 0, 0, 0, 0); }

// entry->rule_count is the caller's room on entry. The reply is a header and its rules, and the
// header's rule_count must fit that room and match the length exactly. Example: room 4 and three
// held rules give a header plus three rules, and rule_count becomes 3.
int _sys_get_facl_rules(FileAclEntry* entry, FileAclRule* rules) {
  if (entry == nullptr) return err_set(EFAULT);
  if (entry->rule_count < 0 || !records_fit<FileAclRule>(entry->rule_count)) return err_set(EINVAL);
  const auto cap = static_cast<size_t>(entry->rule_count);
  if (cap > 0 && rules == nullptr) return err_set(EFAULT);

  std::vector<std::byte> out(sizeof(FileAclEntry) + cap * sizeof(FileAclRule));
  uint32_t got = 0;
  const int r = kmod_call(op::kGetFaclRules, 0, 0, 0, 0, in_bytes(entry), out, &got);
  if (r != 0) return r;
  if (got < sizeof(FileAclEntry)) return err_set(EPROTO);
  FileAclEntry held{};
  std::memcpy(&held, out.data(), sizeof(held));
  if (held.rule_count < 0 || static_cast<size_t>(held.rule_count) > cap) return err_set(EOVERFLOW);
  const size_t rule_bytes = static_cast<size_t>(held.rule_count) * sizeof(FileAclRule);
  if (got != sizeof(FileAclEntry) + rule_bytes) return err_set(EPROTO);
  *entry = held;
  if (rule_bytes > 0) std::memcpy(rules, out.data() + sizeof(FileAclEntry), rule_bytes);
  return 0;
}

// --- file groups -------------------------------------------------------------

int _sys_set_fgroup(const FileGroupEntry* hdr, const FileAclRule* rules, const FileGroupMember* members) {
  // The payload is the header, then the rules, then the members, in that order, the layout
  // _sys_get_fgroup_members reads back. Negative counts send none.
  if (hdr == nullptr) return err_set(EFAULT);
  const int nrules = std::max(hdr->rule_count, 0);
  const int nmembers = std::max(hdr->member_count, 0);
  if ((nrules > 0 && rules == nullptr) || (nmembers > 0 && members == nullptr)) return err_set(EFAULT);
  if (!records_fit<FileAclRule>(nrules) || !records_fit<FileGroupMember>(nmembers)) return err_set(EINVAL);
  std::vector<std::byte> in;
  for (const auto part : {in_bytes(hdr), in_bytes(rules, static_cast<size_t>(nrules)),
                          in_bytes(members, static_cast<size_t>(nmembers))}) {
    in.insert(in.end(), part.begin(), part.end());
  }
  if (in.size() > kKmodMaxPayload) return err_set(EINVAL);
  return kmod_call(op::kSetFgroup, 0, 0, 0, 0, in);
}

int _sys_del_fgroup(int id) { return kmod_call(op::kDelFgroup, 0, 0, id, 0); }
int _sys_count_fgroup() { return kmod_call(op::kCountFgroup, 0, 0, 0, 0); }
int _sys_list_fgroup(FileGroupEntry* buf, int n) { return list_op(op::kListFgroup, 0, buf, n); }
int _sys_get_fgroup(FileGroupEntry* hdr) { return record_io(op::kGetFgroup, hdr); }
int _sys_clear_fgroup() { return kmod_call(op::kClearFgroup, 0, 0, 0, 0); }

// Both counts are the caller's room on entry and the held counts on return. The reply must be
// exactly a header, the rules and the members, in that order.
int _sys_get_fgroup_members(FileGroupEntry* hdr, FileAclRule* rules, FileGroupMember* members) {
  if (hdr == nullptr) return err_set(EFAULT);
  if (hdr->rule_count < 0 || hdr->member_count < 0 || !records_fit<FileAclRule>(hdr->rule_count) ||
      !records_fit<FileGroupMember>(hdr->member_count)) {
    return err_set(EINVAL);
  }
  const auto rule_cap = static_cast<size_t>(hdr->rule_count);
  const auto member_cap = static_cast<size_t>(hdr->member_count);
  if ((rule_cap > 0 && rules == nullptr) || (member_cap > 0 && members == nullptr)) return err_set(EFAULT);
  const size_t out_size =
      sizeof(FileGroupEntry) + rule_cap * sizeof(FileAclRule) + member_cap * sizeof(FileGroupMember);
  if (out_size > kKmodMaxPayload) return err_set(EINVAL);

  std::vector<std::byte> out(out_size);
  uint32_t got = 0;
  const int r = kmod_call(op::kGetFgroupMembers, 0, 0, 0, 0, in_bytes(hdr), out, &got);
  if (r != 0) return r;
  if (got < sizeof(FileGroupEntry)) return err_set(EPROTO);
  FileGroupEntry held{};
  std::memcpy(&held, out.data(), sizeof(held));
  if (held.rule_count < 0 || held.member_count < 0 || static_cast<size_t>(held.rule_count) > rule_cap ||
      static_cast<size_t>(held.member_count) > member_cap) {
    return err_set(EOVERFLOW);
  }
  const size_t rule_bytes = static_cast<size_t>(held.rule_count) * sizeof(FileAclRule);
  const size_t member_bytes = static_cast<size_t>(held.member_count) * sizeof(FileGroupMember);
  if (got != sizeof(FileGroupEntry) + rule_bytes + member_bytes) return err_set(EPROTO);
  *hdr = held;
  const std::byte* p = out.data() + sizeof(FileGroupEntry);
  if (rule_bytes > 0) std::memcpy(rules, p, rule_bytes);
  if (member_bytes > 0) std::memcpy(members, p + rule_bytes, member_bytes);
  return 0;
}

// --- kill and setuid lists ---------------------------------------------------

int _sys_add_kacl(const KillAclEntry* entry) { return record_op(op::kAddKacl, entry); }
int _sys_mod_kacl(const KillAclEntry* entry) { return record_op(op::kModKacl, entry); }
int _sys_del_kacl(const KillAclEntry* entry) { return record_op(op::kDelKacl, entry); }
int _sys_count_kacl() { return kmod_call(op::kCountKacl, 0, 0, 0, 0); }
int _sys_list_kacl(KillAclEntry* buf, int n) { return list_op(op::kListKacl, 0, buf, n); }
int _sys_clear_kacl() { return kmod_call(op::kClearKacl, 0, 0, 0, 0); }

int _sys_add_spacl(const SetuidAclEntry* entry) { return record_op(op::kAddSpacl, entry); }
int _sys_mod_spacl(const SetuidAclEntry* entry) { return record_op(op::kModSpacl, entry); }
int _sys_del_spacl(const SetuidAclEntry* entry) { return record_op(op::kDelSpacl, entry); }
int _sys_count_spacl() { return kmod_call(op::kCountSpacl, 0, 0, 0, 0); }
int _sys_list_spacl(SetuidAclEntry* buf, int n) { return list_op(op::kListSpacl, 0, buf, n); }
int _sys_clear_spacl() { return kmod_call(op::kClearSpacl, 0, 0, 0, 0); }

// --- pending paths and label dumps -------------------------------------------

int _sys_count_pathrec() { return kmod_call(op::kCountPathrec, 0, 0, 0, 0); }
int _sys_list_pathrec(PathRecord* buf, int n) { return list_op(op::kListPathrec, 0, buf, n); }
int _sys_apply_pathrec(const PathRecord* rec) { return record_op(op::kApplyPathrec, rec); }

// One opcode serves both kinds; a3 selects files or directories.
int _sys_count_mls_files() { return kmod_call(op::kCountMls, 0, 0, kMlsKindFiles, 0); }
int _sys_count_mls_dirs() { return kmod_call(op::kCountMls, 0, 0, kMlsKindDirs, 0); }
int _sys_list_mls_files(MlsLabelEntry* buf, int n) { return list_op(op::kListMlsFiles, 0, buf, n); }
int _sys_list_mls_dirs(MlsLabelEntry* buf, int n) { return list_op(op::kListMlsDirs, 0, buf, n); }

// --- service-rule sets -------------------------------------------------------

int _sys_del_alsvc_by_id(int type, int id) {
  // type selects the opcode; the set id travels as a3.
  const int opnum = alsvc_opnum(op::kAlsvcDelById, type);
  if (opnum < 0 || id < 0) return err_set(EINVAL);
  return kmod_call(opnum, 0, 0, id, 0);
}

int _sys_get_alsvc_entries(int type, int id, int n, ServiceRuleEntry* buf) {
  const int opnum = alsvc_opnum(op::kAlsvcGetEntries, type);
  // The set id travels as a2 and the room n as a3.
  if (opnum < 0 || id < 0 || n <= 0 || buf == nullptr) return err_set(EINVAL);
  return list_op(opnum, id, buf, n);
}

int _sys_add_alsvc(int type, const ServiceRuleSet* set, const ServiceRuleEntry* entries) {
  const int opnum = alsvc_opnum(op::kAlsvcAdd, type);
  // Sends the set header followed by set->count entries, at least one.
  if (opnum < 0 || set == nullptr || entries == nullptr || set->id < 0 || set->count <= 0) {
    return err_set(EINVAL);
  }
  if (!records_fit<ServiceRuleEntry>(set->count)) return err_set(EINVAL);
  std::vector<std::byte> in;
  const auto h = in_bytes(set);
  const auto e = in_bytes(entries, static_cast<size_t>(set->count));
  in.insert(in.end(), h.begin(), h.end());
  in.insert(in.end(), e.begin(), e.end());
  return kmod_call(opnum, 0, 0, 0, 0, in);
}

int _sys_remove_alsvc(int type, const ServiceRuleSet* set) {
  const int opnum = alsvc_opnum(op::kAlsvcRemove, type);
  if (opnum < 0 || set == nullptr || set->id < 0) return err_set(EINVAL);
  return kmod_call(opnum, 0, 0, 0, 0, in_bytes(set));
}

int _sys_clear_alsvc(int type) {
  const int opnum = alsvc_opnum(op::kAlsvcClear, type);
  if (opnum < 0) return err_set(EINVAL);
  return kmod_call(opnum, 0, 0, 0, 0);
}

int _sys_count_alsvc(int type) {
  const int opnum = alsvc_opnum(op::kAlsvcCount, type);
  if (opnum < 0) return err_set(EINVAL);
  return kmod_call(opnum, 0, 0, 0, 0);
}

int _sys_list_alsvc(int type, int n, ServiceRuleSet* buf) {
  const int opnum = alsvc_opnum(op::kAlsvcList, type);
  if (opnum < 0 || n <= 0 || buf == nullptr) return err_set(EINVAL);
  return list_op(opnum, 0, buf, n);
}

// The uid is used as the set id.
int alsvc_count_entries_user(int uid) { return alsvc_count_entries(kAlsvcUser, uid); }
int alsvc_count_entries_group(int gid) { return alsvc_count_entries(kAlsvcGroup, gid); }
int alsvc_count_entries_def() { return alsvc_count_entries(kAlsvcDefault, 0); }

// --- roles -------------------------------------------------------------------

int _sys_count_role() { return kmod_call(op::kCountRole, 0, 0, 0, 0); }

int _sys_list_role(UserRoleEntry* buf, int n) {
  if (buf == nullptr || n < 0) return err_set(EINVAL);
  const int r = list_op(op::kListRole, 0, buf, n);
  // Any failure is reported as EINVAL, replacing the module's own code.
  if (r < 0) errno = EINVAL;
  return r;
}

int _sys_add_role(const UserRoleEntry* recs, int n) {
  // A null array or a negative n returns -1 without setting errno.
  if (recs == nullptr || n < 0) return -1;
  if (!records_fit<UserRoleEntry>(n)) return err_set(EINVAL);
  const int r = kmod_call(op::kAddRole, 0, 0, n, 0, in_bytes(recs, static_cast<size_t>(n)));
  if (r == -1) errno = EINVAL;
  return r;
}

int _sys_del_role(const UserRoleEntry* rec, int n) {
  if (n < 0) return -1;
  // Only one record, or no record with n 0, is sent. Any other pairing returns n unchanged without
  // a request: a null rec with n = 2 returns 2.
  if (!((rec != nullptr && n == 1) || (rec == nullptr && n == 0))) return n;
  const int r = kmod_call(op::kDelRole, 0, 0, n, 0, in_bytes(rec, static_cast<size_t>(n)));
  if (r == -1) errno = EINVAL;
  return r;
}

int _sys_mod_role(const UserRoleEntry* rec, int n) {
  // n travels as a3, while the payload is always the single record.
  if (rec == nullptr || n < 0) return -1;
  // The module replaces one role: only the one record the caller gave travels.
  const int r = kmod_call(op::kModRole, 0, 0, n, 0, in_bytes(rec));
  if (r == -1) errno = EINVAL;
  return r;
}

}  // namespace kv
