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

constexpr kv::tool::ToolInfo kSpec{.name = "failedlogins",
                                   .version = {3, 0, 1},
                                   .name_check = false,
                                   .access = kv::tool::Access::kType1,
                                   .agent_mode = true,
                                   .refusal_text = "Error: Permission denied\n",
                                   .mls_paths = false,
                                   .securelog = false};

using Options = kv::tool::QueryOptions;

// A line of the database: index, collection time, event time, user,
// terminal, host.
struct Failure {
  std::string when;
  std::string user;
  std::string terminal;
};

void usage() {
  kv::tool::print_banner();
  std::puts("  Query the login fail log\n");
  std::printf("  Usage : %s [-s PG_SIZE][-p PG_NUM][-f FROM_DATE -t TO_DATE][-u USER]\n\n", kSpec.name);
  kv::tool::print_query_usage();
  std::puts("  -u USER");
  std::puts("     User name that will be queried.\n");
}

Options read_options(int argc, char** argv) {
  Options o;
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "p:s:f:t:u:xvh")) != -1) {
    if (c == 'v') kv::tool::exit_with_banner(1);
    if (kv::tool::read_query_option(c, optarg, o) != kv::tool::OptionRead::kTaken) kv::tool::exit_with_usage(usage);
  }
  return o;
}

std::vector<Failure> search(const Options& o, const kv::LogdConfig& cfg) {
  kv::tool::Page<Failure> page(o.paging);
  kv::tool::LogdbWalk db{.cfg = cfg};
  db.lines(kv::kSrcLoginlog, [&](char* line) {
    std::array<std::string, kv::kLoginlogDbFields> f;
    if (*line == '\0' || kv::split_fields_nonempty(line, f, '\t') != kv::kLoginlogDbFields ||
        kv::is_all_digits(f[0].c_str()) == 0)
      return Walk::kGoOn;
    if (o.period.given()) {
      const std::time_t t = kv::parse_datetime(f[2].c_str());
      if (o.period.has_from && t == -1) return Walk::kGoOn;
      if (o.period.before_start(t)) return Walk::kStop;
      if (o.period.after_end(t)) return Walk::kGoOn;
    }
    if (o.user != nullptr && !kv::tool::starts_with_nocase(f[3], o.user)) return Walk::kGoOn;
    const bool room = page.add([&] {
      return Failure{.when = f[2].substr(0, 19), .user = f[3].substr(0, 31), .terminal = f[4].substr(0, 31)};
    });
    return room ? Walk::kGoOn : Walk::kStop;
  });
  return page.rows();
}

void print(const Options& o, const std::vector<Failure>& rows) {
  if (!o.agent) {
    kv::tool::print_page_header(o.paging);
    std::printf("DATE\t\t   LOGIN_NAME       TERMINAL\n");
    kv::tool::print_rule(57);
  }
  for (const Failure& r : rows) {
    if (o.agent)
      std::printf("%s|%s|%s\n", kv::one_line_field(r.when).c_str(), kv::one_line_field(r.user).c_str(),
                  kv::one_line_field(r.terminal).c_str());
    else
      std::printf("%s    %-15s  %s\n", kv::tool::shown(r.when).c_str(), kv::tool::shown(r.user).c_str(),
                  kv::tool::shown(r.terminal).c_str());
  }
}

int failedlogins_main(int argc, char** argv) {
  kv::tool::begin(kSpec);
  kv::tool::require_access(argc, argv);
  const Options o = read_options(argc, argv);
  const auto cfg = kv::tool::require_logd_config();
  print(o, search(o, *cfg));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return failedlogins_main(argc, argv); }
