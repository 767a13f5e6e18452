// How a long change of this system's own says it still works: the agent's
// tool runner gives a program that runs while it works a pipe past its
// standard error and names it in the environment under this name, as
// "<descriptor>:<the pipe's inode>" (a program that finds another pipe at
// that descriptor, as one it starts may, writes nothing); the program
// writes a short line there now and then as it works. The pipe does not
// block and is read only while the program runs.
#pragma once

namespace kv {

inline constexpr const char* kProgressFdEnv = "KV_PROGRESS_FD";

}  // namespace kv
