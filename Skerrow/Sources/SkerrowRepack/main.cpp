// SkerrowRepack: downloads a pinned checkpoint with resumable range requests and repacks it into
// a Tarnel directory. The application starts it as a child process; it can also be run by hand.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "SkerrowRepackCore/RepackCommand.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  int status = skerrow::runRepackCommand(arguments, std::cout, std::cerr, skerrow::processEnvironment());
  std::cout.flush();
  std::exit(status);
}
