// Exits 0 when check_so_caller lets this process act for a security
// officer, 1 when it refuses; run by the module stand-in's end-to-end tests.
#include "kv/label.h"

int main() { return kv::check_so_caller() == 0 ? 0 : 1; }
