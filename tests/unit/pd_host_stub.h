// A stand-in for the Pd host in unit tests: the console lines the library
// posted, and the logical time its clocks read.
#pragma once
#include <string>
#include <vector>

std::vector<std::string> &xq_stub_console();  // "error: ..." or plain posts
void xq_stub_set_logical_time(double t);
