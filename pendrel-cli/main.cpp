// pendrel-cli: the console companion and MCP server of the desktop program.
#include "pendrel-cli/cmd/root.h"

int main(int argc, char** argv) { return pcli::cmd::Execute(argc, argv); }
