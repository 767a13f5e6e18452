// loginnow: the users logged in now, from the host's current login records
// (utmp), one page at a time.
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kv/hostpath.h"
#include "kv/logdb_records.h"
#include "kv/textutil.h"
#include "logtool.h"
#include "tool_frame.h"

namespace {

// The frame record with the plain refusal line and log_tool_info's default access type.
constexpr kv::tool::ToolInfo kTool = kv::tool::log_tool_info("loginnow", kv::tool::kDeniedText);

// The C library's record is the 32-bit layout the log database keeps.
static_assert(sizeof(struct utmp) == sizeof(kv::UtmpRecord));

using Options = kv::tool::QueryOptions;

void usage() {
  kv::tool::print_banner();
  std::puts("  Query the current logged in users\n");
  std::printf("  Usage : %s [-s PG_SIZE][-p PG_NUM][-f FROM_DATE -t TO_DATE][-u USER][-r HOST]\n\n", kTool.name);
  kv::tool::print_query_usage();
  for (const char* line : {"  -u USER", "     User name that will be queried.\n", "  -r HOST", "     Host name that will be queried.\n"})
    std::puts(line);
}

Options read_options(int argc, char** argv) {
  Options o;
  kv::tool::read_query_options(argc, argv, "p:s:f:t:u:r:xvh", usage, o);
  return o;
}

// The records are in slot order, not time order: the period only filters.
std::vector<kv::UtmpRecord> search(const Options& o) {
  // Rows that pass every filter are numbered by the page; only those of the requested page are
  // kept, and the loop ends once it holds PG_SIZE of them.
  kv::tool::Page<kv::UtmpRecord> page(o.paging);
  // host_path gives the utmp file to read; utmpname has to come before setutent so that the walk
  // opens that file.
  const std::string path = kv::host_path(_PATH_UTMP);
  ::utmpname(path.c_str());
  ::setutent();
  while (!page.full()) {
    const struct utmp* u = ::getutent();
    if (u == nullptr) break;
    kv::UtmpRecord r;
    // The static_assert above makes this one copy fill the whole record.
    std::memcpy(&r, u, sizeof r);
    // Only user sessions are listed; other slot types are passed over.
    if (r.ut_type != USER_PROCESS) continue;
    if (o.period.before_start(r.ut_tv_sec) || o.period.after_end(r.ut_tv_sec)) continue;
    // -u and -r match a case-insensitive prefix: -u ad matches both admin and ADMIN.
    if (o.user != nullptr && !kv::tool::starts_with_nocase(kv::tool::record_text(r.ut_user), o.user)) continue;
    if (o.host != nullptr && !kv::tool::starts_with_nocase(kv::tool::record_text(r.ut_host), o.host)) continue;
    // The result of add is not needed here, because the full() check at the top of the loop ends
    // the scan.
    page.add([&] { return r; });
  }
  ::endutent();
  return page.rows();
}

void print(const Options& o, const std::vector<kv::UtmpRecord>& rows) {
  // Agent mode (-x) prints no header and one '|'-separated row per session. The terminal form pads
  // the columns and shows control characters as '?'.
  if (!o.agent) {
    kv::tool::print_page_header(o.paging);
    std::printf("USERNAME     TERMINAL      DATE\t\t     HOST\n");
    kv::tool::print_rule(80);
  }
  for (const kv::UtmpRecord& r : rows) {
    const std::string user = kv::tool::record_text(r.ut_user, 32);
    const std::string line = kv::tool::record_text(r.ut_line, 32);
    const std::string host = kv::tool::record_text(r.ut_host, 256);
    const std::string when = kv::tool::time_text(r.ut_tv_sec);
    if (o.agent)
      kv::tool::print_rowf("%s|%s|%s|%s", kv::tool::row_field(user).c_str(), kv::tool::row_field(line).c_str(),
                           when.c_str(), kv::tool::row_field(host).c_str());
    else
      std::printf("%-11s  %-12s  %s      %s\n", kv::tool::shown(user).c_str(), kv::tool::shown(line).c_str(),
                  when.c_str(), kv::tool::shown(host).c_str());
  }
}

int loginnow_main(int argc, char** argv) {
  kv::tool::start_log_tool(kTool, argc, argv);
  const Options o = read_options(argc, argv);
  print(o, search(o));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return loginnow_main(argc, argv); }
