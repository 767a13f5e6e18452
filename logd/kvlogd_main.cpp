/*
 * Process entry: the status kvlogd_main returns is the exit status.
 */
#include "daemon.h"

int main(int argc, char** argv) { return kv::kvlogd_main(argc, argv); }
