// failedlogins: the login failures of the log database, newest first, one
// page at a time.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "kv/logconf.h"
#include "kv/textutil.h"
#include "logtool.h"
#include "tool_frame.h"

namespace {

using kv::tool::Walk;

// Built by log_tool_info with the shared refusal text.
constexpr kv::tool::ToolInfo kTool = kv::tool::log_tool_info("failedlogins", kv::tool::kDeniedText);

using Options = kv::tool::QueryOptions;

// A line of the database: index, collection time, event time, user,
// terminal, host.
struct Failure {
  // The event-time field cut to its first 19 characters; user and terminal are each cut to 31.
  std::string when;
  std::string user;
  std::string terminal;
};

void usage() {
  kv::tool::print_banner();
  std::puts("  Query the login fail log\n");
  std::printf("  Usage : %s [-s PG_SIZE][-p PG_NUM][-f FROM_DATE -t TO_DATE][-u USER]\n\n", kTool.name);
  kv::tool::print_query_usage();
  std::puts("  -u USER");
  std::puts("     User name that will be queried.\n");
}

// Options are read by the shared query reader with this tool's option letters, plus -u for the
// user; usage is the callback for bad input.
Options read_options(int argc, char** argv) {
  Options o;
  kv::tool::read_query_options(argc, argv, "p:s:f:t:u:xvh", usage, o);
  return o;
}

// Walks the login-log fields within the period; rows whose user field (f[3]) does not start with
// the -u text, case ignored, are skipped and never added. When page.add returns false the walk
// stops, and the page's rows are returned.
std::vector<Failure> search(const Options& o, const kv::LogdConfig& cfg) {
  kv::tool::Page<Failure> page(o.paging);
  kv::tool::LogdbWalk db{.cfg = cfg};
  db.fields(kv::kSrcLoginlog, kv::kLoginlogDbFields, o.period, [&](std::span<std::string> f) {
    if (o.user != nullptr && !kv::tool::starts_with_nocase(f[3], o.user)) return Walk::kGoOn;
    const bool room = page.add([&] {
      return Failure{.when = f[2].substr(0, 19), .user = f[3].substr(0, 31), .terminal = f[4].substr(0, 31)};
    });
    return room ? Walk::kGoOn : Walk::kStop;
  });
  return page.rows();
}

// The page header and column rule appear only in table mode; agent rows are pipe-separated through
// row_field, while table text goes through shown.
void print(const Options& o, const std::vector<Failure>& rows) {
  if (!o.agent) {
    kv::tool::print_page_header(o.paging);
    std::printf("DATE\t\t   LOGIN_NAME       TERMINAL\n");
    kv::tool::print_rule(57);
  }
  for (const Failure& r : rows) {
    if (o.agent)
      kv::tool::print_rowf("%s|%s|%s", kv::tool::row_field(r.when).c_str(), kv::tool::row_field(r.user).c_str(),
                           kv::tool::row_field(r.terminal).c_str());
    else
      std::printf("%s    %-15s  %s\n", kv::tool::shown(r.when).c_str(), kv::tool::shown(r.user).c_str(),
                  kv::tool::shown(r.terminal).c_str());
  }
}

// The tool is started before options are read, and search runs only once require_logd_config has
// returned a configuration.
int failedlogins_main(int argc, char** argv) {
  kv::tool::start_log_tool(kTool, argc, argv);
  const Options o = read_options(argc, argv);
  const auto cfg = kv::tool::require_logd_config();
  print(o, search(o, *cfg));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return failedlogins_main(argc, argv); }
