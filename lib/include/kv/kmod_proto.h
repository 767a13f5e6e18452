// The framing between the library's module call and the module stand-in
// (kvkmodd), over a Unix stream socket. One request, one reply, per call.
//
// A call carries the operation number, its four 32-bit arguments (a pointer
// argument travels as 0), and the bytes of its record arguments: every
// record or buffer that a1..a4 point to, in argument order, each exactly as
// long as the wrapper knows it to be. The reply carries the module's answer,
// its errno, and the bytes of the records the module filled, laid out the
// same way (never more than out_cap bytes). Control requests of kvkmodctl
// use the same framing with negative operation numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kv {

inline constexpr uint32_t kKmodMagic = 0x4b564b4d;  // "KVKM"
inline constexpr uint32_t kKmodMaxPayload = 16u << 20;
inline constexpr const char* kKmodDefaultSocket = "/run/korvandel/kmod.sock";

struct KmodRequest {
  uint32_t magic;
  int32_t op;
  int32_t arg[4];
  uint32_t in_len;   // bytes of record data that follow
  uint32_t out_cap;  // most bytes the caller can take back
};
static_assert(sizeof(KmodRequest) == 32);
static_assert(offsetof(KmodRequest, arg) == 8);
static_assert(offsetof(KmodRequest, in_len) == 24);

struct KmodReply {
  uint32_t magic;
  int32_t ret;      // the module's answer
  int32_t err;      // errno when ret is -1
  uint32_t out_len; // bytes of record data that follow (<= out_cap)
};
static_assert(sizeof(KmodReply) == 16);

// One request/reply exchange with the stand-in on socket: the request (its
// magic and lengths filled in here) and its record bytes go out; the reply
// and at most out.size() bytes of record data come back (reply->out_len of
// them). False with errno set when the stand-in cannot be reached or its
// answer breaks the framing. A timeout of 0 waits as long as it takes. The
// library's module call and the stand-in's own client both use it.
[[nodiscard]] bool kmod_exchange(const std::string& socket, int32_t op, const int32_t arg[4], std::span<const std::byte> in,
                   std::span<std::byte> out, KmodReply* reply, int timeout_seconds = 0);

// ---------------------------------------------------------------------------
// Added for the stand-in (kvkmodd) and its control program (kvkmodctl).
//
// Payload conventions the stand-in keeps, per operation:
// - Input: the records a1..a4 point to, in argument order. Buffers that the
//   module only fills do not travel in. A path argument (ops 22 and 23, a2)
//   travels as NUL-terminated text after the record, if one travels.
// - List operations (a buffer and n) answer the number of records written:
//   never more than n, than the records held, or than out_cap allows.
// - Op 62 has no n: it writes as many entries as out_cap holds.
// - Ops 26 and 28 answer a refusal with the errno itself (a positive
//   answer), as the module does; err carries the same value.
// - Ops 35 and 42 answer with the a1 header as the module holds it (its
//   counts are the true ones), followed by at most as many rules (and
//   members) as the caller's header named: a count in the reply above the
//   caller's own tells it that its arrays were too small.
// - A record the caller cannot take back (out_cap too small) gives EFAULT.
//
// Control requests (op < 0). Except the probe, they answer root only.
inline constexpr int32_t kKmodCtlProbe = -1;      // presence; answers 0 to anyone
inline constexpr int32_t kKmodCtlStatus = -2;     // out: status text
inline constexpr int32_t kKmodCtlDump = -3;       // out: every table as text
inline constexpr int32_t kKmodCtlSetState = -4;   // arg[0] = state
inline constexpr int32_t kKmodCtlSetMode = -5;    // arg[0] = mode
inline constexpr int32_t kKmodCtlSetVersion = -6; // in: version text
inline constexpr int32_t kKmodCtlSetBuild = -7;   // in: build text
inline constexpr int32_t kKmodCtlSetFeatures = -8;  // in: the 8 feature bytes
inline constexpr int32_t kKmodCtlFailNext = -9;   // arg[0] = op, arg[1] = errno
inline constexpr int32_t kKmodCtlQueueKlog = -10;   // in: KernelLogRecord x n
inline constexpr int32_t kKmodCtlQueuePath = -11;   // in: PathRecord x n
inline constexpr int32_t kKmodCtlCount = -12;     // arg[0] = op; answers its call count
inline constexpr int32_t kKmodCtlReset = -13;     // empty tables, stopped, defaults
inline constexpr int32_t kKmodCtlSlow = -14;      // arg[0] = op, arg[1] = ms each call of it takes (0: none)

// Operation numbers the library calls (the first argument of the module
// call). Service-rule operations come in threes: user, group, default set.
namespace kmod_op {
inline constexpr int32_t kStartModule = 0;
inline constexpr int32_t kGetModinfo = 1;
inline constexpr int32_t kStopModule = 2;
inline constexpr int32_t kGetOptions = 4;
inline constexpr int32_t kGetFeatflags = 7;
inline constexpr int32_t kSetOptions = 8;
inline constexpr int32_t kGetPlabel = 12;
inline constexpr int32_t kSetPlabel = 13;
inline constexpr int32_t kCountMu = 14;
inline constexpr int32_t kGetMu = 15;
inline constexpr int32_t kListMu = 16;
inline constexpr int32_t kLoadMu = 17;
inline constexpr int32_t kCountMc = 18;
inline constexpr int32_t kGetMc = 19;
inline constexpr int32_t kListMc = 20;
inline constexpr int32_t kLoadMc = 21;
inline constexpr int32_t kFlabelGet = 22;
inline constexpr int32_t kFlabelSet = 23;
inline constexpr int32_t kReadKlog = 24;
inline constexpr int32_t kLoadRstcmd = 26;
inline constexpr int32_t kLoadSulist = 28;
inline constexpr int32_t kAddFacl = 29;
inline constexpr int32_t kModFacl = 30;
inline constexpr int32_t kDelFacl = 31;
inline constexpr int32_t kCountFacl = 32;
inline constexpr int32_t kListFacl = 33;
inline constexpr int32_t kGetFacl = 34;
inline constexpr int32_t kGetFaclRules = 35;
inline constexpr int32_t kClearFacl = 36;
inline constexpr int32_t kSetFgroup = 37;
inline constexpr int32_t kDelFgroup = 38;
inline constexpr int32_t kCountFgroup = 39;
inline constexpr int32_t kListFgroup = 40;
inline constexpr int32_t kGetFgroup = 41;
inline constexpr int32_t kGetFgroupMembers = 42;
inline constexpr int32_t kClearFgroup = 43;
inline constexpr int32_t kAddKacl = 44;
inline constexpr int32_t kModKacl = 45;
inline constexpr int32_t kDelKacl = 46;
inline constexpr int32_t kCountKacl = 47;
inline constexpr int32_t kListKacl = 48;
inline constexpr int32_t kClearKacl = 49;
inline constexpr int32_t kAddSpacl = 50;
inline constexpr int32_t kModSpacl = 51;
inline constexpr int32_t kDelSpacl = 52;
inline constexpr int32_t kCountSpacl = 53;
inline constexpr int32_t kListSpacl = 54;
inline constexpr int32_t kClearSpacl = 55;
inline constexpr int32_t kCountPathrec = 56;
inline constexpr int32_t kListPathrec = 57;
inline constexpr int32_t kApplyPathrec = 58;
inline constexpr int32_t kCountMls = 59;
inline constexpr int32_t kListMlsFiles = 60;
inline constexpr int32_t kListMlsDirs = 61;
inline constexpr int32_t kGetPermitcmd = 62;
inline constexpr int32_t kLoadPermitcmd = 63;
inline constexpr int32_t kAlsvcDelById[3] = {65, 66, 82};
inline constexpr int32_t kAlsvcGetEntries[3] = {67, 68, 83};
inline constexpr int32_t kAlsvcAdd[3] = {69, 70, 84};
inline constexpr int32_t kAlsvcRemove[3] = {71, 72, 85};
inline constexpr int32_t kAlsvcClear[3] = {73, 74, 86};
inline constexpr int32_t kAlsvcCount[3] = {75, 76, 87};
inline constexpr int32_t kAlsvcList[3] = {77, 78, 88};
inline constexpr int32_t kCountRole = 89;
inline constexpr int32_t kListRole = 90;
inline constexpr int32_t kAddRole = 91;
inline constexpr int32_t kDelRole = 92;
inline constexpr int32_t kModRole = 93;
inline constexpr int32_t kSetOpmode = 94;
}  // namespace kmod_op

// Per-operation layout of the record bytes, as the library sends and reads
// them (within the conventions above). "in" follows the request, "out" the
// reply. The presence probe of KV_Checkmodule is kKmodCtlProbe: any reply
// means "present", only a failed connection or exchange "absent".
//
//  0, 94       in  ModuleInfo (80)
//  1           out ModuleInfo (80)
//  4           out OptionArray (22)            8  in OptionArray (22)
//  7           out 8 feature bytes
//  12          in  ProcessLabelRecord (16, pid set); out the filled record
//  13 a4=0|1   in  ProcessLabelRecord (16); a4=2: no record, a2 = pid
//  15 a3=uid   out MlsUserEntry            19 a3=cid  out MlsCategoryEntry
//  17, 21, 26, 28, 63, 91, 92, 93 (a3=n)   in  n records
//  16, 20, 24, 33, 40, 48, 54, 57, 60, 61, 67/68/83 (a2=id), 77/78/88, 90
//              (a3=n): out at most n records; ret = the number written.
//  22          in  path;                   out FileLabelRecord (28)
//  23          in  FileLabelRecord (28), then path
//  29, 30      in  FileAclEntry (1040), then rule_count FileAclRule (1080)
//  31, 34      in  FileAclEntry (path);  34 out: the filled FileAclEntry
//  35          in  FileAclEntry (path; rule_count = the caller's capacity)
//              out FileAclEntry as held, then at most that many rules.
//  37          in  FileGroupEntry (52), rule_count FileAclRule,
//              member_count FileGroupMember; ret = the group's id
//  38 a3=id    no records
//  41          in  FileGroupEntry (id); out the filled FileGroupEntry
//  42          in  FileGroupEntry (id; rule_count and member_count = the
//              caller's capacities); out FileGroupEntry as held, then at
//              most that many rules, then at most that many members.
//  44-46       in  KillAclEntry (1032)       50-52 in SetuidAclEntry (1028)
//  58          in  PathRecord (1040)
//  59 a3=kind  count of MlsLabelEntry (1 files, 2 directories)
//  62          out at most out_cap / 272 AllowedCommandEntry (the library
//              asks for room for 50); ret = the number written.
//  65/66/82    a3=id; deletes the set (no records)
//  69/70/84    in  ServiceRuleSet (40), then count ServiceRuleEntry (28)
//  71/72/85    in  ServiceRuleSet (40)
//  92          a3=0: no record
// The library refuses an answer whose count exceeds the capacity it gave
// (ops 35, 42, 62 and the list ops) with EOVERFLOW.

}  // namespace kv
