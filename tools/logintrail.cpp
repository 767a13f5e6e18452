// logintrail: the login history of the log database, newest first, one
// page at a time: each login with its logout time, boots, shutdowns and
// clock changes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "kv/logconf.h"
#include "kv/textutil.h"
#include "logtool.h"
#include "tool_frame.h"

namespace {

using kv::tool::Walk;

// Asks the frame for Access::kType2 instead of log_tool_info's default kType1.
constexpr kv::tool::ToolInfo kTool = kv::tool::log_tool_info("logintrail", kv::tool::kDeniedText, kv::tool::Access::kType2);

// ut_type values the history shows.
constexpr int kShutdown = 0;
constexpr int kBoot = 2;
constexpr int kNewTime = 3;
constexpr int kOldTime = 4;
constexpr int kLogin = 7;
constexpr int kLogout = 8;

// What -c keeps: every kind, logins with their logouts, boots and shutdowns, or clock changes.
enum class Only { kAll, kLogins, kBoots, kClock };

struct Options : kv::tool::QueryOptions {
  Only only = Only::kAll;
};

// One shown row: the record, together with the logout time paired to a login or the new time
// paired to a clock change.
struct Entry {
  kv::WtmpxDbRecord rec;
  int32_t logout_time = 0;  // logins; 0 when none
  int32_t new_time = 0;     // clock changes; 0 when none
};

void usage() {
  kv::tool::print_banner();
  std::puts("  Query the login history log\n");
  std::printf("  Usage : %s [-s PG_SIZE][-p PG_NUM][-f FROM_DATE -t TO_DATE][-u USER][-r HOST][-c login|boot]\n\n",
              kTool.name);
  kv::tool::print_query_usage();
  for (const char* line :
       {"  -u USER", "     User name that will be queried.\n", "  -r HOST", "     Host name that will be queried.\n",
        "  -c login|boot",
        "     Log type. (login: user's login history log, boot: system booting log)\n"})
    std::puts(line);
}

// An exact, case-sensitive match of login, boot or date. Any other text is refused, and the tool
// ends with usage.
bool read_kind(const char* text, Only& only) {
  if (std::strcmp(text, "login") == 0) {
    only = Only::kLogins;
  } else if (std::strcmp(text, "boot") == 0) {
    only = Only::kBoots;
  } else if (std::strcmp(text, "date") == 0) {
    only = Only::kClock;
  } else {
    return false;
  }
  return true;
}

Options read_options(int argc, char** argv) {
  Options o;
  kv::tool::read_query_options(argc, argv, "p:s:f:t:c:u:r:xvh", usage, o,
                               [&](int c, const char* arg) { return c == 'c' && read_kind(arg, o.only); });
  return o;
}

// Compares the terminal line fields over their full fixed size, so lines with no NUL still compare
// within bounds.
bool same_line(const kv::UtmpRecord& a, const kv::UtmpRecord& b) {
  return std::strncmp(a.ut_line, b.ut_line, sizeof a.ut_line) == 0;
}

class Trail {
 public:
  Trail(const Options& o, const kv::LogdConfig& cfg) : o_(o), db_{.cfg = cfg}, page_(o.paging) {}

  void scan() {
    // take sees the records newest first, and its kStop ends the whole walk.
    db_.records([&](const kv::WtmpxDbRecord& r) { return take(r); });
  }
  const std::vector<Entry>& rows() const { return page_.rows(); }

 private:
  Walk take(const kv::WtmpxDbRecord& r) {
    const int type = r.ut.ut_type;
    const int32_t t = r.ut.ut_tv_sec;
    if (t == 0) return Walk::kGoOn;
    if (type != kShutdown && type != kBoot && type != kNewTime && type != kOldTime && type != kLogin &&
        type != kLogout)
      return Walk::kGoOn;
    // Walking backward, this record is met before the old-time record that is older than it. Its
    // time is kept, without the period test, so that the next kOldTime row can show it.
    if (type == kNewTime) {
      new_time_ = t;
      return Walk::kGoOn;
    }
    // The record is older than -f, and every record left is older still, so the walk stops.
    if (o_.period.before_start(t)) return Walk::kStop;
    if (o_.period.after_end(t)) return Walk::kGoOn;
    // room turns false once the page is full, which stops the walk.
    bool room = true;
    switch (type) {
      case kShutdown:
      case kBoot:
        // No login before a boot can end after it.
        if (o_.only == Only::kAll || o_.only == Only::kLogins) open_logouts_.clear();
        // Boot and shutdown rows are added only when -c allows them, yet the logout queue is
        // cleared whenever logins are shown.
        if (o_.only == Only::kAll || o_.only == Only::kBoots) room = add_event(r, 0);
        break;
      case kOldTime:
        if (o_.only == Only::kAll || o_.only == Only::kClock) room = add_event(r, new_time_);
        break;
      case kLogin:
        if (o_.only == Only::kAll || o_.only == Only::kLogins) room = select_ftp(r);
        break;
      case kLogout:
        if (o_.only == Only::kAll || o_.only == Only::kLogins) push_logout(r);
        break;
    }
    return room ? Walk::kGoOn : Walk::kStop;
  }

  bool add_event(const kv::WtmpxDbRecord& r, int32_t new_time) {
    // With -u or -r only logins are filtered and shown, so other events are skipped while the walk
    // goes on.
    if (o_.user != nullptr || o_.host != nullptr) return true;
    return page_.add([&] { return Entry{.rec = r, .logout_time = 0, .new_time = new_time}; });
  }

  // A USER_PROCESS record of an ftp terminal without a user is the ftp
  // server's logout.
  bool select_ftp(const kv::WtmpxDbRecord& r) {
    if (std::strncmp(r.ut.ut_line, "ftp", 3) == 0 && r.ut.ut_user[0] == '\0') {
      push_logout(r);
      return true;
    }
    return match_login(r);
  }

  void push_logout(const kv::WtmpxDbRecord& r) {
    // A logout with the same line and pid as the one queued just before it is a repeat and is
    // dropped.
    if (!open_logouts_.empty() && same_line(open_logouts_.back().ut, r.ut) && open_logouts_.back().ut.ut_pid == r.ut.ut_pid)
      return;
    open_logouts_.push_back(r);
  }

  // Takes the first queued logout on the login's line and returns its time. It returns 0 when none
  // is queued, and the session then shows no logout.
  int32_t pop_logout(const kv::WtmpxDbRecord& login) {
    for (auto it = open_logouts_.begin(); it != open_logouts_.end(); ++it) {
      if (same_line(it->ut, login.ut)) {
        const int32_t t = it->ut.ut_tv_sec;
        open_logouts_.erase(it);
        return t;
      }
    }
    return 0;
  }

  bool match_login(const kv::WtmpxDbRecord& r) {
    const int32_t logout = pop_logout(r);  // a filtered login still ends its session
    // -u and -r are case-insensitive prefixes. A filtered login returns true so that the scan goes
    // on.
    if (o_.user != nullptr && !kv::tool::starts_with_nocase(kv::tool::record_text(r.ut.ut_user), o_.user)) return true;
    if (o_.host != nullptr && !kv::tool::starts_with_nocase(kv::tool::record_text(r.ut.ut_host), o_.host)) return true;
    return page_.add([&] { return Entry{.rec = r, .logout_time = logout, .new_time = 0}; });
  }

  const Options& o_;
  kv::tool::LogdbWalk db_;
  kv::tool::Page<Entry> page_;
  std::list<kv::WtmpxDbRecord> open_logouts_;  // oldest appended first
  // The time of the last new-time record met; it stays set for the older old-time records that
  // follow.
  int32_t new_time_ = 0;
};

// 0 marks "no time" in Entry, so it prints as an empty field instead of the epoch.
std::string time_or_empty(int32_t t) { return t == 0 ? std::string() : kv::tool::time_text(t); }

void print(const Options& o, const std::vector<Entry>& rows) {
  if (!o.agent) {
    kv::tool::print_page_header(o.paging);
    std::printf("USERNAME     TERMINAL      LOGIN                LOGOUT                HOST\n");
    kv::tool::print_rule(80);
  }
  for (const Entry& e : rows) {
    const kv::UtmpRecord& ut = e.rec.ut;
    const std::string when = kv::tool::time_text(ut.ut_tv_sec);
    // Boot, shutdown and time-change rows have their own layouts; kOldTime shows the old time and
    // then the paired new one. Agent rows keep five '|'-separated fields and leave the unused ones
    // empty.
    switch (ut.ut_type) {
      case kBoot:
        std::printf(o.agent ? "System Boot||%s||\n" : "System Boot                %s\n", when.c_str());
        break;
      case kShutdown:
        std::printf(o.agent ? "Shutdown||%s||\n" : "Shutdown                   %s\n", when.c_str());
        break;
      case kOldTime:
        std::printf(o.agent ? "Time Change||%s|%s|\n" : "Time Change                %-19s  %-19s\n", when.c_str(),
                    time_or_empty(e.new_time).c_str());
        break;
      // Logins, with the logout time paired in take, or an empty field when none was found.
      default: {
        const std::string user = kv::tool::record_text(ut.ut_user, 32);
        const std::string line = kv::tool::record_text(ut.ut_line, 32);
        const std::string host = kv::tool::record_text(ut.ut_host, 256);
        const std::string logout = time_or_empty(e.logout_time);
        if (o.agent)
          kv::tool::print_rowf("%s|%s|%s|%s|%s", kv::tool::row_field(user).c_str(), kv::tool::row_field(line).c_str(),
                               when.c_str(), logout.c_str(), kv::tool::row_field(host).c_str());
        else
          std::printf("%-11s  %-12s  %-19s  %-19s  %s\n", kv::tool::shown(user).c_str(),
                      kv::tool::shown(line).c_str(), when.c_str(), logout.c_str(), kv::tool::shown(host).c_str());
      }
    }
  }
}

int logintrail_main(int argc, char** argv) {
  kv::tool::start_log_tool(kTool, argc, argv);
  const Options o = read_options(argc, argv);
  // cfg must outlive trail, whose database walk keeps a reference to it.
  const auto cfg = kv::tool::require_logd_config();
  Trail trail(o, *cfg);
  trail.scan();
  print(o, trail.rows());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return logintrail_main(argc, argv); }
