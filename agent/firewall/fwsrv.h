// Services of the current firewall: the file KVFWSrv.Dat (one '|' line per
// service, operators as words), the console's wire lines (operators as
// numbers), lookups, the port check, automatic names and the defaults.
#pragma once

#include <string>

#include "firewall/fwlist.h"
#include "firewall/fwrecords.h"

namespace kv {

// Parse one line into rec (zero-filled first); missing fields are 0. 1.
int KVFWSrvFromFileStr(const char* line, KVFWSrv* rec);
[[nodiscard]] int KVFWSrvFromWire(const char* line, KVFWSrv* rec);
// One line with its newline into out: 1, or 0 for nullptr.
[[nodiscard]] int KVFWSrvToFileStr(const KVFWSrv* rec, std::string& out);
[[nodiscard]] int KVFWSrvToWire(const KVFWSrv* rec, std::string& out);

// The wire lines of every service into out (cleared first unless append). 1.
[[nodiscard]] int KVFWSrvListToWire(KVFWList* list, std::string& out, bool append);
// Each newline-ended line of more than 2 characters of text becomes a
// service, appended (mode 1) or put in front (other modes); text after the
// last newline is ignored. 1, or 0 when a service could not be stored.
[[nodiscard]] int KVFWSrvListFromWire(KVFWList* list, const char* text, int mode);

// 1 when no RANGE has its first port above its second; else 0 with
// "Port Value Error : port1(%d)\tport2(%d)" in msg (the destination's when
// both fail).
[[nodiscard]] int KVFWSrvCheckValue(const KVFWSrv* rec, std::string& msg);

// Appends the services of the file: their number; -1 when it cannot be
// read; -2 when a line of it could not be stored (not to be rewritten).
[[nodiscard]] int KVFWSrvRead(KVFWList* list);
// Replaces the existing file by the list: 1, or 0.
[[nodiscard]] int KVFWSrvWrite(KVFWList* list);

KVFWNode* KVFWSrvFind(KVFWList* list, const char* name);
// First service whose values (all but the name) equal the rule's service.
KVFWNode* KVFWSrvFindByValue(KVFWList* list, const KVFWKrnRule* rule);
// Appends the rule's service under its automatic name (e.g. SANY_D22_TCP).
KVFWNode* KVFWSrvAddFromKrnRule(KVFWList* list, const KVFWKrnRule* rule);
// The automatic name of a service.
std::string fw_srv_auto_name(const KVFWSrv& srv);

// Writes TCP_ANY, UDP_ANY and Korvandel (the agent's port) into an existing
// file that holds no service. 1 when written, 0 when left alone or failed.
int KVFWSrvMakeDef();
// The agent's own service "Korvandel": TCP to the agent's port.
KVFWSrv fw_agent_service();
// Adds a named service for every kernel rule whose service values are not
// in the file yet, then rewrites it: 0 when the file cannot be read or
// written, else 1.
[[nodiscard]] int KVFWSrvAddUsed(KVFWList* krn_rules);

}  // namespace kv
