// A tool root with a log configuration, and writers of the files the log
// tools read: SecureLog files and log database files.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv/logdb_records.h"
#include "tool_launcher.h"

namespace kv::test {

class LogToolEnv : public ToolEnv {
 public:
  LogToolEnv() {
    write_file(fx.kv_path("conf", "kvlogd.conf"), "MaxLogSize 1000000\nMaxLogFileCount 3\n");
    ::mkdir(fx.kv_path("logdbs", "dbs").c_str(), 0700);
  }

  // The tool run as the agent runs it: "-x" first, under a parent named kvad.
  ToolResult agent(const std::string& tool, std::vector<std::string> args) const {
    args.insert(args.begin(), "-x");
    return run(tool, ToolCall{.args = std::move(args), .parent_name = "kvad"});
  }

  // A SecureLog line: type, code, level, creation and event time, source,
  // host, message.
  static std::string slog(int type, int code, int level, long created, long event, const std::string& source,
                          const std::string& message, const std::string& host = "127.0.0.1") {
    return std::to_string(type) + "\t" + std::to_string(code) + "\t" + std::to_string(level) + "\t" +
           std::to_string(created) + "\t" + std::to_string(event) + "\t" + source + "\t" + host + "\t" + message +
           "\n";
  }
  // kvlog.0N in the SecureLog directory, oldest line first.
  void write_securelog(int n, const std::string& content) const {
    write_file(securelog_dir() + "/kvlog.0" + std::to_string(n), content);
  }
  // logdbs/dbs/<name>.0N
  std::string db_path(const std::string& name, int n) const {
    return fx.kv_path("logdbs", "dbs/" + name + ".0" + std::to_string(n));
  }
  void write_db(const std::string& name, int n, const std::string& content) const {
    write_file(db_path(name, n), content);
  }

  static WtmpxDbRecord login_record(int type, const std::string& user, const std::string& line,
                                    const std::string& host, int32_t when, int32_t pid = 100) {
    WtmpxDbRecord r{};
    r.ut.ut_type = static_cast<int16_t>(type);
    r.ut.ut_pid = pid;
    std::strncpy(r.ut.ut_line, line.c_str(), sizeof r.ut.ut_line - 1);
    std::strncpy(r.ut.ut_user, user.c_str(), sizeof r.ut.ut_user - 1);
    std::strncpy(r.ut.ut_host, host.c_str(), sizeof r.ut.ut_host - 1);
    r.ut.ut_tv_sec = when;
    return r;
  }
  static std::string bytes_of(const std::vector<WtmpxDbRecord>& recs) {
    return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(WtmpxDbRecord));
  }
};

}  // namespace kv::test
