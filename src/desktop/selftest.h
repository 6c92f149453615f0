// The self-test: checks that every part of the program and the libraries it uses load, starts
// the service on a free loopback port (no hosted service, no network kind) and asks it for its
// pages. Prints the report, writes it to ~/.tavelo/selftest.txt and returns 0 when it passed.
#pragma once
#include <string>

namespace tavelo::desktop {

int run_selftest(const std::string& version);

}  // namespace tavelo::desktop
