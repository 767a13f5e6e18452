// loginreport: sums the log database over a period: logins per user and
// host (LSU) or per host and user (LSH) from the login history, login
// failures per user and host (LF), su attempts per user and target (SU).
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kv/logconf.h"
#include "kv/textutil.h"
#include "logtool.h"
#include "tool_frame.h"

namespace {

using kv::tool::Walk;

constexpr kv::tool::ToolInfo kTool = kv::tool::log_tool_info("loginreport", kv::tool::kDeniedDotText);

// The report chosen by -y; kNone means no valid -y was given, and it ends the tool with usage.
enum class Kind { kNone, kByUser, kByHost, kFailures, kSu };

struct Options {
  Kind kind = Kind::kNone;
  kv::tool::Period period;
  bool agent = false;
};

// Two counters under an inner key, inner keys under an outer key, both in
// the order they were first met (newest first).
struct Inner {
  std::string key;
  int first = 0;   // telnet, failures, su successes
  int second = 0;  // ftp, su failures
};
struct Outer {
  std::string key;
  std::vector<Inner> inner;
};

class Table {
 public:
  // Finds or appends the outer key and then the inner key by linear search, so each key keeps the
  // place where it first appeared. The returned reference is good only until the next call that
  // appends, since push_back may move the vector's elements.
  Inner& at(const std::string& outer, const std::string& inner) {
    Outer* o = find(outer_, outer);
    if (o == nullptr) {
      outer_.push_back(Outer{.key = outer, .inner = {}});
      o = &outer_.back();
    }
    Inner* i = find(o->inner, inner);
    if (i == nullptr) {
      o->inner.push_back(Inner{.key = inner});
      i = &o->inner.back();
    }
    return *i;
  }
  const std::vector<Outer>& rows() const { return outer_; }

 private:
  template <typename T>
  static T* find(std::vector<T>& v, const std::string& key) {
    for (auto& e : v)
      if (e.key == key) return &e;
    return nullptr;
  }
  std::vector<Outer> outer_;
};

void usage() {
  kv::tool::print_banner();
  for (const char* line :
       {"  Login analysis report\n", "  Usage : loginreport -y LSU|LSH|LF [-f FROM_DATE -t TO_DATE]\n", "  -y LSU|LSH|LF",
        "     LSU/LSH: login analysis report by user/host, LF: login failure report.\n", "  -f FROM_DATE -t TO_DATE",
        "     Period that will be queried. YYYYMMDD[hh[mm[ss]]].\n"})
    std::puts(line);
}

// Case-insensitive: -y lsu and -y LSU both give kByUser. Any other text gives kNone, which
// read_options turns into a usage error.
Kind kind_of(const char* text) {
  if (::strcasecmp(text, "LSU") == 0) return Kind::kByUser;
  if (::strcasecmp(text, "LSH") == 0) return Kind::kByHost;
  if (::strcasecmp(text, "LF") == 0) return Kind::kFailures;
  if (::strcasecmp(text, "SU") == 0) return Kind::kSu;
  return Kind::kNone;
}

Options read_options(int argc, char** argv) {
  Options o;
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "y:f:t:xvh")) != -1) {
    bool ok = true;
    switch (c) {
      // The assignment comes before the test, so an unknown -y leaves kind at kNone and fails
      // here.
      case 'y': ok = (o.kind = kind_of(optarg)) != Kind::kNone; break;
      case 'f': ok = kv::tool::read_from_date(optarg, o.period); break;
      case 't': ok = kv::tool::read_to_date(optarg, o.period); break;
      case 'x': o.agent = true; break;
      case 'v': kv::tool::exit_with_banner(1);
      default: ok = false; break;
    }
    if (!ok) kv::tool::exit_with_usage(usage);
  }
  if (o.kind == Kind::kNone) kv::tool::exit_with_usage(usage);
  return o;
}

class Scan {
 public:
  explicit Scan(const Options& o, const kv::LogdConfig& cfg) : o_(o), db_{.cfg = cfg} {}

  // LSU and LSH: logins from the login history.
  void logins() {
    // The walk goes newest file first and each file from its end, so the first login older than -f
    // means every record left is older too.
    db_.records([&](const kv::WtmpxDbRecord& r) {
      const kv::UtmpRecord& ut = r.ut;
      const bool ftp = std::strncmp(ut.ut_line, "ftp", 3) == 0;
      const bool has_user = ut.ut_user[0] != '\0';
      // Type 7 counts unless it is on an ftp line with no user; type 8 counts only on an ftp line
      // with a user. A line is ftp when its first three characters are ftp.
      const bool login = (ut.ut_type == 7 && !(ftp && !has_user)) || (ut.ut_type == 8 && ftp && has_user);
      if (!login) return Walk::kGoOn;
      // Only counted records are tested against the period, so other record types never end the
      // walk early.
      if (o_.period.before_start(ut.ut_tv_sec)) return Walk::kStop;
      if (o_.period.after_end(ut.ut_tv_sec)) return Walk::kGoOn;
      const std::string user = kv::tool::record_text(ut.ut_user);
      const std::string host = kv::tool::record_text(ut.ut_host);
      // LSU keys by user and then host, LSH by host and then user; the two counters are the same.
      Inner& n = o_.kind == Kind::kByUser ? table_.at(user, host) : table_.at(host, user);
      // ftp logins go to second and all other logins to first: these are the Ftp and Telnet
      // columns.
      ++(ftp ? n.second : n.first);
      return Walk::kGoOn;
    });
  }

  // LF (6 fields: index, collected, time, user, terminal, host) and SU (7:
  // index, collected, time, result, terminal, user, target).
  void lines() {
    const bool su = o_.kind == Kind::kSu;
    const size_t n = su ? kv::kSulogDbFields : kv::kLoginlogDbFields;
    // fields has already dropped malformed lines and applied the period, so f holds exactly n
    // non-empty strings here.
    db_.fields(su ? kv::kSrcSulog : kv::kSrcLoginlog, n, o_.period, [&](std::span<std::string> f) {
      if (su) {
        // SU keys by user (field 5) and target (field 6), each cut to 32 characters. A result
        // field that starts with '+' is a success; anything else is a failure.
        Inner& n = table_.at(cut(f[5], 32), cut(f[6], 32));
        ++(f[3][0] == '+' ? n.first : n.second);
      } else {
        // LF keys by user (field 3) and host (field 5, cut to 256 characters); the terminal in
        // field 4 is not used.
        ++table_.at(cut(f[3], 32), cut(f[5], 256)).first;
      }
      return Walk::kGoOn;
    });
  }

  const Table& table() const { return table_; }

 private:
  static std::string cut(const std::string& s, size_t n) { return s.substr(0, n); }

  // A reference: the Options passed in must outlive the Scan, as they do in loginreport_main.
  const Options& o_;
  kv::tool::LogdbWalk db_;
  Table table_;
};

void print(const Options& o, const Table& t) {
  using kv::tool::shown;
  // Every kind except LF prints two counters per row.
  const bool two = o.kind != Kind::kFailures;
  if (!o.agent) {
    switch (o.kind) {
      case Kind::kByUser:
        std::printf("%-10s  %-25s  %-7s  %-7s\n", "User", "Login Host", "Telnet", "Ftp");
        kv::tool::print_rule(57);
        break;
      case Kind::kByHost:
        std::printf("%-25s  %-10s  %-7s  %-7s\n", "Login Host", "User", "Telnet", "Ftp");
        kv::tool::print_rule(57);
        break;
      case Kind::kFailures:
        std::printf("%-10s  %-25s  %-7s\n", "User", "Login Host", "Fail Count");
        kv::tool::print_rule(50);
        break;
      default:
        std::printf("%-10s  %-10s  %-7s  %-7s\n", "User", "To User", "Success", "Fail");
        kv::tool::print_rule(43);
        break;
    }
  }
  const bool host_first = o.kind == Kind::kByHost;
  const bool su = o.kind == Kind::kSu;
  for (const Outer& out : t.rows()) {
    for (const Inner& in : out.inner) {
      // In the failure report an inner key of "_" is shown as unknown.
      std::string inner = o.kind == Kind::kFailures && in.key == "_" ? "unknown" : in.key;
      // Agent rows are tab-separated, with row_field applied to both keys and no header.
      if (o.agent) {
        const std::string a = kv::tool::row_field(out.key), b = kv::tool::row_field(inner);
        if (two)
          kv::tool::print_rowf("%s\t%s\t%d\t%d", a.c_str(), b.c_str(), in.first, in.second);
        else
          kv::tool::print_rowf("%s\t%s\t%d", a.c_str(), b.c_str(), in.first);
        continue;
      }
      const std::string a = shown(out.key), b = shown(inner);
      // Host-first rows widen the first column to 25, SU uses two 10-wide name columns, and LSU
      // and LF widen the second column.
      if (host_first)
        std::printf("%-25s  %-10s  %-7d  %-7d\n", a.c_str(), b.c_str(), in.first, in.second);
      else if (su)
        std::printf("%-10s  %-10s  %-7d  %-7d\n", a.c_str(), b.c_str(), in.first, in.second);
      else if (two)
        std::printf("%-10s  %-25s  %-7d  %-7d\n", a.c_str(), b.c_str(), in.first, in.second);
      else
        std::printf("%-10s  %-25s  %-7d\n", a.c_str(), b.c_str(), in.first);
    }
  }
}

int loginreport_main(int argc, char** argv) {
  kv::tool::start_log_tool(kTool, argc, argv);
  const Options o = read_options(argc, argv);
  // The configuration is loaded only after the options, so a usage error needs no configuration.
  // cfg must outlive scan, because its database walk keeps a reference to it.
  const auto cfg = kv::tool::require_logd_config();
  Scan scan(o, *cfg);
  // LSU and LSH read login records; LF and SU read the text lines of their own source.
  if (o.kind == Kind::kByUser || o.kind == Kind::kByHost)
    scan.logins();
  else
    scan.lines();
  print(o, scan.table());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return loginreport_main(argc, argv); }
