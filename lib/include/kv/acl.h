// What the policy lists of the module share: the subject rule of file ACLs
// and file groups with its one-line text form, permission letters, the kill
// signal names, the path pattern rule, the header and member checks, the
// resolution of user and group names at load time, and the line reader of
// every text policy file.
//
// Every writer here refuses what the matching reader would refuse or read
// back differently, so a saved file always loads again as it was saved.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "kv/policy_records.h"

namespace kv {

// Subject classes of FileAclRule::type (type & kAclClassMask).
inline constexpr int32_t kAclAny = 0x00;
inline constexpr int32_t kAclUser = 0x01;
inline constexpr int32_t kAclCategory = 0x02;
inline constexpr int32_t kAclRole = 0x04;
inline constexpr int32_t kAclGroup = 0x10;
inline constexpr int32_t kAclClassMask = 0x17;

// Permission bits; letters are written in the order o m c d n r w x.
inline constexpr int32_t kPermExec = 0x01;    // x
inline constexpr int32_t kPermWrite = 0x02;   // w
inline constexpr int32_t kPermRead = 0x04;    // r
inline constexpr int32_t kPermRename = 0x08;  // n
inline constexpr int32_t kPermDelete = 0x10;  // d
inline constexpr int32_t kPermCreate = 0x20;  // c
inline constexpr int32_t kPermChmod = 0x40;   // m
inline constexpr int32_t kPermChown = 0x80;   // o

// Line buffers of the policy-file reader: block lines and rule lines.
inline constexpr size_t kPolicyLineSize = 1024;
inline constexpr size_t kRuleLineSize = 2048;
// Longest path a list record or a policy-file line holds.
inline constexpr size_t kPolicyPathMax = 1023;

// One row of the kill-signal table; the table ends with a row of mask -1.
struct SignalMaskEntry {
  int32_t mask;
  int32_t signo;
  char name[8];
};
static_assert(sizeof(SignalMaskEntry) == 16);
static_assert(offsetof(SignalMaskEntry, mask) == 0);
static_assert(offsetof(SignalMaskEntry, signo) == 4);
static_assert(offsetof(SignalMaskEntry, name) == 8);

// HUP KILL TERM STOP CONT USR1 USR2 ETC, then the end row.
std::span<const SignalMaskEntry> kill_signal_table();

// ---- policy-file lines ------------------------------------------------------

// The next useful line of stream into buffer (at most size - 1 characters;
// a longer line is read as several): trailing CR/LF removed, trimmed of white
// space; empty lines and lines beginning with '#' are skipped. buffer, or
// nullptr at the end of the stream.
char* read_config_line(char* buffer, size_t size, std::FILE* stream);

// 1 when text can stand on a line of its own and read back unchanged: not
// empty, at most max characters, no CR or LF, no white space at either end,
// not beginning with '#'.
[[nodiscard]] int policy_line_text_ok(const char* text, size_t max);

// ---- permission letters and signal names -------------------------------------

// The mask of a letter string (repeats allowed); -1 for any other character;
// 0 for the empty string (and for nullptr).
[[nodiscard]] int parse_perm_letters(const char* text);
// The letters of the set bits in the order o m c d n r w x.
std::string format_perm_letters(int32_t mask);

// Names separated by ':' (each trimmed): "ALL" adds 0x8000007F, a table name
// its bit. 0 and the OR of the bits; -1 for an empty or unknown name; -1 with
// errno 22 for a missing argument.
[[nodiscard]] int kacl_parse_signals(const char* text, uint32_t* mask);
// "ALL" when every bit of 0x8000007F is set, else the names of the set bits
// in table order joined by ':' (empty for 0). -1 with errno 22 for no output.
int kacl_format_signals(uint32_t mask, std::string* out);

// ---- rule lines ---------------------------------------------------------------

// Parses one rule line "type:id:name:program:ip:perms" into a zeroed rule
// with the file mark 1: 0, or -1 when the line is invalid.
[[nodiscard]] int acl_parse_rule(const char* line, FileAclRule* rule);
// The rule line of rule (with its newline): 0, or -1 with errno 10075 when
// the rule cannot be written so that it reads back the same.
[[nodiscard]] int acl_format_rule(const FileAclRule& rule, std::string* out);
// The next useful line of stream (2048-byte buffer) as a rule: 0 or -1.
[[nodiscard]] int acl_read_subject(std::FILE* stream, FileAclRule* rule);
// Writes the rule line: 0; -1 when the rule cannot be written (10075) or the
// write fails.
[[nodiscard]] int acl_write_rule(std::FILE* stream, const FileAclRule& rule);

// ---- checks ---------------------------------------------------------------------

// 1 when the rule may go to the module: a known class; a user rule whose
// uid has the name, a category the category database holds (state is the
// module state), a role the module holds, a group whose gid has the name;
// a program empty or absolute; and a rule line that reads back the same.
// Else 0.
[[nodiscard]] int acl_rule_valid(const FileAclRule& rule, int state);
// 1 when the account (group) with that id exists under exactly that name.
[[nodiscard]] int uid_has_name(int32_t uid, const char* name);
[[nodiscard]] int gid_has_name(int32_t gid, const char* name);
// User rules (bit 0x01) get the uid of the account they name, group rules
// (class 0x10) the gid of their group; -1 where the name is unknown. 0 when
// every name resolved; -1 when one did not (the others are resolved all the
// same), or for missing rules or a negative count (errno 22).
[[nodiscard]] int acl_resolve_uids(FileAclRule* rules, int count);
[[nodiscard]] int acl_resolve_gids(FileAclRule* rules, int count);

// Header and member checks (1 valid, 0 not). Paths must also fit their line.
[[nodiscard]] int facl_header_valid(const FileAclEntry& entry);
[[nodiscard]] int fgroup_header_valid(const FileGroupEntry& entry);
[[nodiscard]] int fgroup_member_valid(const FileGroupMember& member);

// 1 when path begins with '/' and is "/" alone, or does not end with '/' and
// holds at most one '*', standing first in the last component or last in
// the path. Else 0.
[[nodiscard]] int acl_path_pattern_valid(const char* path);
// 1 when the last component of a non-empty path holds '*'.
[[nodiscard]] int path_has_wildcard(const char* path);
// 0 when what an ACL path names is gone from the host (the file, or the
// directory of a pattern in its last component): the module refuses it
// (ENOENT) and a load leaves it out. 1 otherwise.
[[nodiscard]] int acl_path_target_there(const char* path);

// Writes "%s\n" for every regular file under directory (symbolic links not
// followed) whose set-user-id or set-group-id bit is set: 0; -1 when a
// directory cannot be opened or a write fails.
[[nodiscard]] int find_setid_files(const char* directory, std::FILE* stream);

// The text of a fixed char field that may lack its terminator.
template <size_t N>
std::string field_str(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

// 1 when the field holds a terminator.
template <size_t N>
[[nodiscard]] bool field_terminated(const char (&field)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (field[i] == '\0') return true;
  return false;
}

}  // namespace kv
