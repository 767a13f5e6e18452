// Stand-ins for iptables (fake_iptables.cpp, also as iptables-save and
// iptables-restore) and the firewall control script, for tests that must not
// touch a real firewall: the INPUT chain is a file of listing rows under the
// fixture root, iptables -F/-I/-L edit and print it in iptables' listing
// format, iptables-restore applies -F/-I lines all or nothing, fwcontrol
// pkgcheck/start/stop/save/status keep the lock
// file and a saved copy: start loads the saved chain, stop empties it, as
// the real script's actions do. Every iptables call is appended to calls.log,
// every fwcontrol action to control.log.
//
//   <base>/fwstate/INPUT          the chain, one row "target prot opt source destination extra"
//   <base>/fwstate/saved          the chain at the last save
//   <base>/fwstate/OUTPUT         OUTPUT's rows (listed only), loaded by a start
//                                 from saved.OUTPUT, gone at a stop
//   <base>/fwstate/not-installed  when present, pkgcheck fails
//   <base>/fwstate/fail-insert    when present, iptables -I (and a restore
//                                 that inserts) fails
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture_root.h"

namespace kv::test {

inline const char kFakeFwcontrol[] = R"SH(#!/bin/bash
base=${0%/*/*/*}
st="$base/fwstate"
lock="$base/sys/var/lock/subsys/iptables"
echo "$1" >> "$st/control.log"
case "$1" in
pkgcheck) [ -e "$st/not-installed" ] && exit 1; exit 0 ;;
start) [ -f "$st/saved" ] && cp "$st/saved" "$st/INPUT"; [ -f "$st/saved.OUTPUT" ] && cp "$st/saved.OUTPUT" "$st/OUTPUT"
  : > "$lock"; exit 0 ;;
stop) rm -f "$lock"; : > "$st/INPUT"; rm -f "$st/OUTPUT"; exit 0 ;;
status) [ -f "$lock" ] ;;
save) cp "$st/INPUT" "$st/saved" 2>/dev/null || : > "$st/saved"; exit 0 ;;
esac
exit 1
)SH";

// Installs both stand-ins into the fixture.
inline void install_fw_standins(FixtureRoot& fx) {
  ::mkdir(fx.sys_path("/sbin").c_str(), 0755);
  ::mkdir((fx.base() + "/fwstate").c_str(), 0755);
  for (const char* s : {"", "-save", "-restore"})
    ::symlink(KV_BINARY_DIR "/tests/fake_iptables", fx.sys_path(std::string("/sbin/iptables") + s).c_str());
  write_file(fx.kv_path("sbin", "fwcontrol"), kFakeFwcontrol, 0755);
  write_file(fx.base() + "/fwstate/INPUT", "");
}

inline std::string fw_state_path(const FixtureRoot& fx, const std::string& name) {
  return fx.base() + "/fwstate/" + name;
}

}  // namespace kv::test
