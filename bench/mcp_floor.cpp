// The floor under mcp_start: the MCP bridge alone in a program that loads the program's
// libraries without a window (and no window library).
#include "tools/mcp_bridge.hpp"

int main() { return tolvara::tools::mcp_mode(); }
