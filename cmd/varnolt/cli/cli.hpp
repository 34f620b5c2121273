// The varnolt program's subcommands (ls, add, status, wait, rm, replace,
// stat, cid, maddr), run when the program is given arguments.
#pragma once

namespace varnolt::cli {

// Exit statuses of every subcommand.
inline constexpr int kExitOK = 0;
// An operation failed, an input did not check, a pin ended "failed", some
// of a bulk add failed, or standard output could not be written.
inline constexpr int kExitFailed = 1;
// Bad usage: unknown flags, bad flag values, no service URL or key.
inline constexpr int kExitUsage = 2;
// wait: the time ran out before every pin ended.
inline constexpr int kExitTimeout = 3;
// The service refused the key (401 or 403).
inline constexpr int kExitKeyRefused = 4;

}  // namespace varnolt::cli

// Parses the arguments and runs the subcommand; returns the exit status.
int RunCli(int argc, char** argv);
