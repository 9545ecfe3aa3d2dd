#include "core/start_modes.hpp"

int main(int argc, char** argv) { tolvara::core::dispatch_start_mode(argc, argv); }
