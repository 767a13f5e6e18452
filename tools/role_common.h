// What the role tools share: the one ROLE_NAME argument of rolecreate and
// roleremove, and the errno text of their failure lines.
#pragma once

namespace kv::tool {

// Checks argv for exactly one ROLE_NAME: -h... prints usage (0), -v... the
// banner (0), another argument count the usage (255), a name above 23
// characters the length text (255). -1 when argv[1] is a name to act on.
int role_name_argument(int argc, char** argv, void (*usage)());

// The English library text of errno.
const char* role_errno_text();

}  // namespace kv::tool
