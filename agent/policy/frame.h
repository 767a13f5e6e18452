// What every policy handler shares beyond the handler convention of
// admin/reply.h: taking a request (the text of a one-record command, the
// payload of an upload command read with bounds), cutting text into lines
// and '|' fields, numeric fields, the "%s\n - %s." failure reply, the list
// reply, and the frame of the distribution commands that replace a whole
// list (a count line, the records, and a failure list back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/reply.h"
#include "core/dispatch.h"
#include "core/messages.h"
#include "core/wire.h"

namespace kv {

inline constexpr int kMsgModuleNotLoadedText = 10063;  // "Korvandel Security Module is not loaded"

// ---- requests -------------------------------------------------------------------

// The text of a one-record command as the core read it: payload_text.
std::string_view request_text(const CommandPacket& packet);
// The text up to its first '\n' (all of it when there is none).
std::string_view first_line(std::string_view text);

// Reads the payload of an upload command, which the core left on the
// connection: 1 with the payload in text (empty for length 0). A length the
// data area cannot take in one fragment, or a failed read, leaves the
// connection out of step: the failure is answered ("%s\n - %s." with title
// and "Data reading error" where no reply went out yet) and the result is -2
// so the session ends.
[[nodiscard]] int read_upload(Connection& c, CommandPacket& packet, const char* tag, int title, std::string& text);
// read_upload of a text: its terminating NULs dropped; one inside is
// refused ("%s\n - %s." with title and "Invalid request data format",
// result 0) rather than letting a parser cut the text there.
[[nodiscard]] int read_text_upload(Connection& c, CommandPacket& packet, const char* tag, int title, std::string& text);

// The whole of a request the core read the first fragment of: that
// fragment's bytes, then, while the console announces more, each further
// fragment of the same id (acknowledged first, at most 8192 bytes each). With
// up_to_nul each fragment is text: its terminating NULs are dropped, and one
// inside gives 0 once every fragment was read (the caller refuses the
// request). 1; -2 after a failed read or a fragment of another id (the
// connection is out of step).
[[nodiscard]] int read_continued_request(Connection& c, CommandPacket& packet, bool up_to_nul, std::string& out);
// The same, each fragment's bytes on their own, for a request whose
// fragments are read one by one.
[[nodiscard]] int read_request_fragments(Connection& c, CommandPacket& packet, bool up_to_nul, std::vector<std::string>& out);

// The lines of text without their '\n'; empty lines are skipped, a last line
// without '\n' counts.
std::vector<std::string_view> text_lines(std::string_view text);

// ---- fields ---------------------------------------------------------------------

// Splits line at sep into exactly out.size() fields; text after the last
// field's separator is ignored. False when the line has fewer fields.
[[nodiscard]] bool split_fields(std::string_view line, char sep, std::span<std::string_view> out);

// A numeric field: decimal digits with an optional leading '-' (a lone "-"
// reads 0), within the signed 32-bit range. An empty field is -1 where
// empty_ok, else refused. False when refused.
[[nodiscard]] bool parse_number(std::string_view field, int32_t& out, bool empty_ok = true);

// Copies text into a fixed field, cut to its capacity less the terminator.
void copy_field(std::span<char> dst, std::string_view text);
template <std::size_t N>
void copy_field(char (&dst)[N], std::string_view text) {
  copy_field(std::span<char>(dst, N), text);
}

// Outside text for a log line: control characters replaced.
std::string log_text(std::string_view text);

// ---- replies --------------------------------------------------------------------

// The refusal of a request: DEBUG "%s - %s." and the reply "%s\n - %s." with
// the title and an agent error. result.
[[nodiscard]] int refuse_request(Connection& c, const char* tag, int title, AgentError reason, int result);
// The same with an agent message as the reason.
[[nodiscard]] int refuse_request_msg(Connection& c, const char* tag, int title, int reason_msg, int result);
// A list reply: fragments of at most 8191 bytes, each acknowledged, then FIN;
// "%s" with message 10069 when an answer is not an acknowledgement.
class ListReply {
 public:
  ListReply(Connection& c, int cmd_id) : stream_(c, cmd_id, {.stop_ends = false, .ack_text_period = false}) {}
  [[nodiscard]] int add(std::string_view line) { return stream_.add(line); }
  [[nodiscard]] int finish() { return stream_.finish(); }
  std::size_t pending() const { return stream_.pending(); }

 private:
  ReplyStream stream_;
};

// One record as the whole reply: one fragment with more flag 0; no
// acknowledgement awaited, no FIN. 1, or the send's failure.
int send_single_record(Connection& c, int cmd_id, std::string_view line);

// ---- whole-list distribution --------------------------------------------------------

// A request that replaces a whole list: the count line and the records.
struct CountedRequest {
  int32_t count = 0;
  std::vector<std::string_view> lines;  // non-empty lines after the count, at most the limit
  bool over_limit = false;              // a further line followed the limit
};
// Splits text (not empty) into its count line and at most max_lines record
// lines. False when the count line is not a number or is negative.
[[nodiscard]] bool split_counted_request(std::string_view text, std::size_t max_lines, CountedRequest& out);

// The failure list of a distribution request: "%d\n" with the number of
// lines, then the lines, as a list reply. The list reply's result.
int send_failure_list(Connection& c, int cmd_id, std::span<const std::string> lines);

// The answer of a replacement, gathered while the list's lock is held and
// sent once it is left, so that no lock waits on the console: FIN, one text
// reply, or a list of lines (the failure list; after "%d\n" with their number
// when counted). result is the handler's result.
struct ReplaceAnswer {
  enum class Kind { kFin, kText, kList };
  Kind kind = Kind::kFin;
  std::string text;
  std::vector<std::string> lines;
  bool counted = true;
  int result = 1;

  static ReplaceAnswer fin(int result = 1) { return {Kind::kFin, {}, {}, true, result}; }
  static ReplaceAnswer message(std::string text, int result) {
    return {Kind::kText, std::move(text), {}, true, result};
  }
  static ReplaceAnswer list(std::vector<std::string> lines, int result, bool counted = true) {
    return {Kind::kList, {}, std::move(lines), counted, result};
  }
};
// A text reply "%s\n - %s." of two texts (the session language's).
std::string two_line_text(const char* title, const char* reason);
// Sends the answer: the send's result (the list reply's for a list).
int send_replace_answer(Connection& c, int cmd_id, const ReplaceAnswer& a);

// A printf-formatted line (at most cap - 1 bytes, as a buffer of that size
// would hold). A line that ends in a newline keeps it when cut: the cut
// takes the end of its last field, so the next line never runs onto it.
// Outside text goes into its field through row_field() first.
std::string format_line(std::size_t cap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kv
