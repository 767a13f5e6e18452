// The console commands of the current firewall: the rule list read and
// replaced, services and networks read, added, changed and deleted, and
// the query of the firewall engine's capabilities.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_get_ipf(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_ipf(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_fwsrv(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_fwsrv(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_fwsrv(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_fwsrv(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_ipfnwk(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_ipfnwk(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_ipfnwk(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_ipfnwk(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_ipf_query(Connection& c, CommandPacket& packet, SessionContext& ctx);

// One capability of the firewall engine.
struct KVFWCapEntry {
  int16_t class_id;
  int16_t subclass_id;
  char engine[32];
  uint8_t flag;
  uint8_t extra1;  // 0
  uint8_t extra2;  // 0
  uint8_t pad;     // 0
  int32_t value;
};
static_assert(sizeof(KVFWCapEntry) == 44);

// The first three '|' fields of text (cut at its first newline) as decimal
// numbers, as strtol reads them; a missing field is 0. False when one of
// them is past 32 bits.
[[nodiscard]] bool KVFWCapParseRequest(const char* text, int& first, int& second, int& third);
// Fills engine, flag and value of the entry's class and subclass: 1
// supported, 0 not supported, -1 unknown class.
[[nodiscard]] int KVFWCapLookup(KVFWCapEntry* entry);
// Clears the entry but its class and subclass, then KVFWCapLookup.
[[nodiscard]] int KVFWCapFill(KVFWCapEntry* entry);
// Enumerates the capabilities a query asks for into out: their number.
// Class 0 with third 0: every supported pair, classes and subclasses from 1
// up to limit, a class ending at its first unsupported subclass and the walk
// at the first unknown class. A class: its supported subclasses from 1 (with
// third, that subclass alone). Class 0 with third: none.
[[nodiscard]] int KVFWCapQuery(std::span<KVFWCapEntry> out, int limit, int class_id, int third);
// "class|subclass|engine|flag|extra1|extra2|value\n": its length.
int KVFWCapEntryToLine(const KVFWCapEntry* entry, std::string& line);

}  // namespace kv
