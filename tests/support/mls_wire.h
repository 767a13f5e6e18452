// Security user and category records as the console sends them: integers in
// network order, the record's bytes as the payload.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kv/mcdb.h"
#include "kv/mls_records.h"

namespace kv::test {

template <class Rec>
std::string bytes_of(const Rec& r) {
  return {reinterpret_cast<const char*>(&r), sizeof r};
}

inline MlsUserEntry wire_user(MlsUserEntry e) {
  e.uid = static_cast<int32_t>(htonl(static_cast<uint32_t>(e.uid)));
  e.gid = static_cast<int32_t>(htonl(static_cast<uint32_t>(e.gid)));
  e.level = static_cast<int32_t>(htonl(static_cast<uint32_t>(e.level)));
  e.cid = static_cast<int32_t>(htonl(static_cast<uint32_t>(e.cid)));
  return e;
}

// A category request: name under the parent whose id, depth and chain are given.
inline MlsCategoryEntry wire_category(const std::string& name, int cid, int depth, std::vector<uint8_t> chain) {
  MlsCategoryEntry e{};
  e.cid = static_cast<int32_t>(htonl(static_cast<uint32_t>(cid)));
  e.depth = static_cast<int8_t>(depth);
  e.type = kCatTypeOrdinary;
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  for (std::size_t i = 0; i < chain.size() && i < 16; ++i) e.chain[i] = chain[i];
  return e;
}

}  // namespace kv::test
