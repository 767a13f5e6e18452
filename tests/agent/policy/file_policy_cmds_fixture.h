// The shared fixture of the file policy's command tests (file groups, file
// ACLs, state switching and the whole-policy transfer against the module
// stand-in): its command ids, module and file views, and the fixture.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "file_size_limit.h"
#include "kv/kmod.h"
#include "kv/modctl.h"
#include "kv/pf.h"
#include "kv/pgroup.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "policy/acl_state_cmds.h"
#include "policy/dp_facl_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy/setuid_cmds.h"
#include "kill_step.h"
#include "loop_seed.h"
#include "overtaken_read.h"
#include "policy_env.h"
#include "proc_wait.h"

namespace kv {

using test::read_file;
using test::write_file;

constexpr int kGetFgrpEntry = 1011, kGetFgrpInfo = 1012, kAddFgroup = 1013, kDelAllFgroup = 1016;
constexpr int kTurnAcl = 1017, kGetFaclInfo = 1022, kAddFacl = 1023, kDelAllFacl = 1026;
constexpr int kDpGetFacl = 5051, kDpSetFacl = 5052;

inline const std::string kAnyRead = "R|0|||0||4|0||\n";

// An F block whose saved file is larger than kDiskRoom: 32 rules of long
// programs (about 33 KB).
inline std::string big_facl_block(const std::string& path) {
  std::string block = "F|0|" + path + "|32|0|0|1\n";
  for (int i = 0; i < 32; ++i) block += "R|0|||0|/p" + std::to_string(i) + std::string(1000, 'x') + "|4|0||\n";
  return block;
}
// What a full data directory takes: small lists are saved, the big one not.
constexpr rlim_t kDiskRoom = 16 * 1024;

// The module's file groups and file ACLs, byte for byte, "id=name" first;
// the file ACLs by path (a removed one comes back at the end of the list).
inline std::string module_bytes() {
  std::string out = "groups " + std::to_string(_sys_count_fgroup()) + "\n";
  std::vector<FileGroupCopy> groups;
  if (fgroup_copy_all(&groups) != 0) return "(no file groups)";
  for (const auto& g : groups) {
    out += std::to_string(g.header.id) + "=" + g.header.name + ":";
    out.append(reinterpret_cast<const char*>(&g.header), sizeof g.header);
    for (const auto& r : g.rules) out.append(reinterpret_cast<const char*>(&r), sizeof r);
    for (const auto& m : g.members) out.append(reinterpret_cast<const char*>(&m), sizeof m);
    out += "\n";
  }
  std::vector<FileAclCopy> acls;
  if (facl_copy_all(&acls) != 0) return "(no file ACLs)";
  std::map<std::string, std::string> by_path;
  for (const auto& a : acls) {
    std::string& bytes = by_path[a.header.path];
    bytes.append(reinterpret_cast<const char*>(&a.header), sizeof a.header);
    for (const auto& r : a.rules) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  for (const auto& [path, bytes] : by_path) out += bytes;
  return out;
}

// The module's groups as "id=name " pairs.
inline std::string held_names() {
  std::vector<FileGroupEntry> held;
  int n = 0;
  EXPECT_EQ(fgroup_get_list(&held, &n), 0);
  std::string ids;
  for (const auto& g : held) ids += std::to_string(g.id) + "=" + g.name + " ";
  return ids;
}

inline const char* const kPolicyFiles[] = {"policy_group", "acl_fgroup", "acl_file",
                                    ".policy_group_bak", ".acl_fgroup_bak", ".acl_file_bak"};

// The module's file groups ("id=name:mode") and file ACLs ("path:mode"): a
// list loaded from its file again may differ from what the requests made in
// other bytes.
inline std::string module_summary() {
  std::vector<FileGroupEntry> groups;
  std::vector<FileAclEntry> acls;
  int n = 0;
  if (fgroup_get_list(&groups, &n) != 0 || facl_get_list(&acls, &n) != 0) return "(unread)";
  std::string out;
  for (const auto& g : groups) out += std::to_string(g.id) + "=" + g.name + ":" + std::to_string(g.mode) + " ";
  for (const auto& a : acls) out += std::string(a.path) + ":" + std::to_string(a.mode) + " ";
  return out;
}

// What a killed change may leave in data/: temporaries, marks, kept files.
inline std::string left_in_data(const std::string& dir) {
  std::string out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      for (const char* part : {".tmp", ".kvtmp", "_replace", "_before", ".file_policy_change"})
        if (std::strstr(e->d_name, part) != nullptr) {
          out += std::string(e->d_name) + " ";
          break;
        }
    ::closedir(d);
  }
  return out;
}

class FilePolicyCmds : public test::PolicyTest {
 protected:
  void SetUp() override {
    dir_ = fx_.base() + "/files";
    ::mkdir(dir_.c_str(), 0755);
    for (const char* f : {"a", "b", "c"}) write_file(dir_ + "/" + f, "x");
  }
  std::string file(const char* name) const { return dir_ + "/" + name; }
  std::string left_in_data() const { return kv::left_in_data(data("")); }
  // The file policy's three files, or their backups, as one text.
  std::string policy_files(bool backups = false) const {
    std::string out;
    for (const char* f : {"policy_group", "acl_fgroup", "acl_file"})
      out += read_file(data(backups ? "." + std::string(f) + "_bak" : std::string(f))) + "\n--\n";
    return out;
  }
  // The module's group of that id with its members; mode -1 when it has none.
  // The one message a command answers with, its record or a refusal's text.
  std::string answer_of(CommandHandler handler, int id, std::string_view payload) {
    auto agent = std::async(std::launch::async, [&] {
      CommandPacket packet;
      if (read_cmd(pair_.agent, packet) != 1) return -99;
      SessionContext ctx;
      return handler(pair_.agent, packet, ctx);
    });
    if (payload.size() <= 8191)
      pair_.console->send(static_cast<uint32_t>(id), 0, payload);
    else
      EXPECT_TRUE(pair_.console->upload(static_cast<uint32_t>(id), payload, 8191));
    const auto m = pair_.console->recv();
    result_ = handler_result(agent);
    return m ? m->payload : "<none>";
  }

  static FileGroupEntry module_group(int32_t id, std::vector<FileGroupMember>* members = nullptr) {
    FileGroupEntry g{};
    g.id = id;
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> own;
    if (fgroup_get(&g, &rules, members != nullptr ? members : &own) != 0) g.mode = -1;
    return g;
  }
  std::string dir_;
};

}  // namespace kv
