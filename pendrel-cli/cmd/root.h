#pragma once
// The command line of pendrel-cli: the root command, its persistent flags and the
// thirteen sub-commands. Results go to standard output; errors, notices and candidate
// lists to standard error.

namespace pcli::cmd {

// Parses argv and runs the chosen command; the process exit code (0 or 1).
int Execute(int argc, char** argv);

}  // namespace pcli::cmd
