#!/bin/sh
# Stand-in for an outside program the agent runs (proclist, lastlog, sulog,
# syslog, lastcmd, lsof) and, in argument tests, for a tool: records its
# arguments one a line in <itself>.argv, prints <itself>.out, then exits
# with the status in <itself>.exit (0 without it), or ends itself with
# SIGKILL when that file holds "kill".
: > "$0.argv"
for a in "$@"; do printf '%s\n' "$a" >> "$0.argv"; done
[ -f "$0.out" ] && cat "$0.out"
if [ -f "$0.exit" ]; then
  status=$(cat "$0.exit")
  [ "$status" = kill ] && kill -9 $$
  exit "$status"
fi
exit 0
