// A stand-in for iptables, for tests that must not touch a real firewall.
// Installed as <base>/sys/sbin/iptables of a fixture root (and linked as
// iptables-save and iptables-restore beside it); the agent's input chain
// KVIN (reached from INPUT by its jump, always there) is the file
// <base>/fwstate/INPUT, one listing row per rule; a restore's declaration
// ":KVIN ..." empties it, as a --noflush restore does. Understands the calls the
// agent makes: -F [KVIN], -L KVIN|KVOUT|INPUT|OUTPUT [-v] -n [--line-numbers], and
// -I KVIN <n> [-p P] [--syn] [-s A] [-d A] [--sport P] [--dport P] -j T;
// as iptables-restore [--noflush], those commands (without the program)
// between "*filter" and "COMMIT" on its standard input, applied only when
// every line is; as iptables-save, the chain's rules in iptables-save's
// form (which its restore reads too, as the agent's put-back passes them
// on; "-A KVIN =" and a row still reads as that row). -L KVOUT lists <base>/fwstate/OUTPUT (no
// file: an empty chain); nothing else changes OUTPUT. Every call, and every line of restore input, is
// appended to <base>/fwstate/calls.log; with the file
// <base>/fwstate/save-drops-ports present, iptables-save leaves out the
// rules' ports (a backend that took them otherwise); with the file
// <base>/fwstate/fail-insert present, an insert fails with status 4 (in a
// restore, the whole restore, which names the line). A restore's "-D KVIN
// <rule>" removes the row that rule makes, and fails without one.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string base_of(const std::string& argv0) {
  std::string p = argv0;
  for (int i = 0; i < 2; ++i) p = p.substr(0, p.rfind('/'));  // <base>/sys/sbin/iptables -> <base>/sys
  return p.substr(0, p.rfind('/'));
}

std::vector<std::string> read_rows(const std::string& path) {
  std::vector<std::string> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

void write_rows(const std::string& path, const std::vector<std::string>& rows) {
  std::ofstream out(path + ".new", std::ios::trunc);
  for (const auto& r : rows) out << r << '\n';
  out.close();
  std::rename((path + ".new").c_str(), path.c_str());
}

std::string pad(const std::string& s, std::size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

// A row with the in and out columns of -v after its target, prot and opt.
std::string verbose_row(const std::string& row) {
  std::size_t p = 0;
  for (int k = 0; k < 3; ++k) {
    p = row.find_first_not_of(' ', p);
    if (p == std::string::npos) return row;
    p = row.find(' ', p);
    if (p == std::string::npos) return row;
  }
  return row.substr(0, p) + "  *      *     " + row.substr(p);
}

// A row as iptables-save prints its rule.
std::string saved_form(const std::string& row, bool drop_ports) {
  std::istringstream in(row);
  std::string target, proto, opt, src, dst, w, out;
  in >> target >> proto >> opt >> src >> dst;
  if (src != "0.0.0.0/0") out += " -s " + src;
  if (dst != "0.0.0.0/0") out += " -d " + dst;
  if (proto != "all") out += " -p " + proto;
  std::string ports;
  bool flags = false;
  while (in >> w) {
    if (w == "LOG") break;
    if (w.starts_with("spt:") || w.starts_with("spts:")) ports += " --sport " + w.substr(w.find(':') + 1);
    else if (w.starts_with("dpt:") || w.starts_with("dpts:")) ports += " --dport " + w.substr(w.find(':') + 1);
    else if (w.starts_with("flags:")) flags = true;
  }
  if (drop_ports) ports.clear();
  if (!ports.empty() || flags) out += " -m " + proto + ports + (flags ? " --tcp-flags FIN,SYN,RST,ACK SYN" : "");
  return out.substr(out.empty() ? 0 : 1) + (out.empty() ? "" : " ") + "-j " + target;
}

}  // namespace

// One insert: args from the chain on ("KVIN", "<n>", the match and the
// target). 0, or the status iptables would exit with.
int insert_row(const std::string& st, std::vector<std::string>& rows, const std::vector<std::string>& args) {
  struct stat sb {};
  if (::stat((st + "/fail-insert").c_str(), &sb) == 0) return 4;
  if (args.size() < 2 || args[0] != "KVIN") return 1;
  const long pos = std::stol(args[1]);
  std::string proto = "all", src = "0.0.0.0/0", dst = "0.0.0.0/0", spt, dpt, syn, target;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string v = i + 1 < args.size() ? args[i + 1] : "";
    if (a == "--syn") {
      syn = " flags:0x17/0x02";
      continue;
    }
    if (a == "--tcp-flags" && v == "FIN,SYN,RST,ACK" && i + 2 < args.size() && args[i + 2] == "SYN") {
      syn = " flags:0x17/0x02";
      i += 2;
      continue;
    }
    if (a == "-m") {
      ++i;
      continue;
    }
    if (v.empty()) return 2;
    ++i;
    if (a == "-p") proto = v;
    else if (a == "-s") src = v;
    else if (a == "-d") dst = v;
    else if (a == "--sport") spt = (v.find(':') != std::string::npos ? " spts:" : " spt:") + v;
    else if (a == "--dport") dpt = (v.find(':') != std::string::npos ? " dpts:" : " dpt:") + v;
    else if (a == "-j") target = v;
    else return 2;
  }
  std::string extra = proto != "all" ? proto + spt + dpt + syn : "";
  if (target == "LOG") extra += " LOG flags 0 level 4";
  if (pos < 1 || pos > static_cast<long>(rows.size()) + 1) return 1;
  rows.insert(rows.begin() + (pos - 1),
              pad(target, 10) + " " + pad(proto, 4) + " -- " + pad(src, 20) + " " + pad(dst, 20) + " " + extra);
  return 0;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int restore(const std::string& st, const std::string& chain, bool noflush) {
  // The chain is read at the table line, as iptables reads the kernel's
  // table only once it has input: a restore started early sees what is
  // there when its input comes.
  std::vector<std::string> rows;
  std::ofstream log(st + "/calls.log", std::ios::app);
  int line_no = 0;
  for (std::string line; std::getline(std::cin, line);) {
    ++line_no;
    log << line << '\n';
    const auto fail = [&](int status) {
      std::fprintf(stderr, "iptables-restore: refused\nError occurred at line: %d\n", line_no);
      return status;
    };
    if (line.starts_with("-A KVIN =")) {
      rows.push_back(line.substr(9));
      continue;
    }
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (w[0] == "*filter") {
      if (noflush) rows = read_rows(chain);
      continue;
    }
    if (w[0] == "COMMIT") {
      write_rows(chain, rows);
      continue;
    }
    if (w[0] == "-F") {
      if (w.size() == 1 || w[1] == "KVIN") rows.clear();
      continue;
    }
    if (w[0].starts_with(":")) {
      if (w[0] == ":KVIN") rows.clear();
      continue;
    }
    std::vector<std::string> args(w.begin() + 1, w.end());
    // A delete by rule: the row its insert would make must be there.
    if (w[0] == "-D" && !args.empty()) {
      std::vector<std::string> made;
      args.insert(args.begin() + 1, "1");
      if (insert_row(st, made, args) != 0 || made.empty()) return fail(2);
      const auto it = std::find(rows.begin(), rows.end(), made.front());
      if (it == rows.end()) return fail(1);
      rows.erase(it);
      continue;
    }
    // An append is an insert after the last row.
    if (w[0] == "-A" && !args.empty()) args.insert(args.begin() + 1, std::to_string(rows.size() + 1));
    else if (w[0] != "-I") return fail(2);
    if (const int r = insert_row(st, rows, args); r != 0) return fail(r);
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string st = base_of(argv[0]) + "/fwstate";
  const std::string chain = st + "/INPUT";
  const std::string program = std::string(argv[0]).substr(std::string(argv[0]).rfind('/') + 1);
  {
    std::ofstream log(st + "/calls.log", std::ios::app);
    // Plain iptables calls as their arguments alone; the others named.
    if (program != "iptables") log << program << (argc > 1 ? " " : "");
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << '\n';
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (program == "iptables-save") {
    std::printf("*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:KVIN - [0:0]\n:KVOUT - [0:0]\n");
    std::printf("-A INPUT -j KVIN\n-A OUTPUT -j KVOUT\n");
    struct stat sb {};
    const bool drop_ports = ::stat((st + "/save-drops-ports").c_str(), &sb) == 0;
    for (const auto& row : read_rows(chain)) std::printf("-A KVIN %s\n", saved_form(row, drop_ports).c_str());
    std::printf("COMMIT\n");
    return 0;
  }
  if (program == "iptables-restore") return restore(st, chain, !args.empty() && args[0] == "--noflush");
  if (args.empty()) return 2;
  if (args[0] == "-F") {
    write_rows(chain, {});
    return 0;
  }
  if (args[0] == "-L") {
    // INPUT and OUTPUT hold nothing but their jumps: listed as the rules in force.
    if (args.size() < 2 || (args[1] != "KVIN" && args[1] != "KVOUT" && args[1] != "INPUT" && args[1] != "OUTPUT"))
      return 1;
    bool num = false, verbose = false;
    for (const auto& a : args) {
      if (a == "--line-numbers") num = true;
      if (a == "-v") verbose = true;
    }
    std::printf("Chain %s (policy ACCEPT)\n", args[1].c_str());
    std::printf("%s%s%s %s %s%s %s %s\n", num ? "num  " : "", verbose ? " pkts bytes " : "", pad("target", 10).c_str(),
                pad("prot", 4).c_str(), "opt", verbose ? " in     out    " : "", pad("source", 20).c_str(),
                pad("destination", 20).c_str());
    int i = 0;
    for (const auto& row : read_rows(st + (args[1] == "KVIN" || args[1] == "INPUT" ? "/INPUT" : "/OUTPUT"))) {
      const std::string shown = verbose ? "    0     0 " + verbose_row(row) : row;
      if (num)
        std::printf("%s %s\n", pad(std::to_string(++i), 4).c_str(), shown.c_str());
      else
        std::printf("%s\n", shown.c_str());
    }
    return 0;
  }
  if (args[0] == "-I") {
    std::vector<std::string> rows = read_rows(chain);
    if (const int r = insert_row(st, rows, std::vector<std::string>(args.begin() + 1, args.end())); r != 0) return r;
    write_rows(chain, rows);
    return 0;
  }
  return 2;
}
