// Lists of records to and from their text lines: the one loop every record
// kind (service, network, rule) uses for its file and wire forms.
#pragma once

#include <string>

#include "firewall/fwfield.h"
#include "firewall/fwlist.h"

namespace kv {

// The lines format(record, line) gives for every element, joined into out
// (cleared first unless append). 1, or 0 when a line could not be made.
template <typename T, typename Format>
[[nodiscard]] int fw_list_to_lines(KVFWList* list, std::string& out, bool append, Format format) {
  if (!append) out.clear();
  if (list == nullptr) return 0;
  std::string line;
  for (KVFWNode* n = list->head; n != nullptr; n = n->next) {
    if (format(fw_elem<T>(n), line) != 1) return 0;
    out += line;
  }
  return 1;
}

// Every wire line of text parsed with parse(line, record) and appended
// (mode 1) or put in front (other modes). 1, or 0 at the first line that
// does not parse or cannot be stored.
template <typename T, typename Parse>
[[nodiscard]] int fw_list_from_lines(KVFWList* list, const char* text, int mode, Parse parse) {
  if (list == nullptr) return 0;
  return fw_each_wire_line(text, [&](const std::string& line) {
    T rec;
    if (parse(line.c_str(), &rec) != 1) return 0;
    KVFWNode* n = mode == 1 ? KVFWListAppend(list, &rec, sizeof rec, 0) : KVFWListPrepend(list, &rec, sizeof rec, 0);
    return n != nullptr ? 1 : 0;
  });
}

}  // namespace kv
