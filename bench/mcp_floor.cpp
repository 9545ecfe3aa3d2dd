// The floor under mcp_start: the MCP bridge alone in a program that links only the
// libraries without a window.
#include "tools/mcp_bridge.hpp"

int main() { return tolvara::tools::mcp_mode(); }
