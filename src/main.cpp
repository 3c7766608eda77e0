// The executable's entry point.
#include <cstdio>
#include <cstdlib>

#include "run.hpp"

int main(int argc, char** argv) {
  const int status = pavo_mail::main(argc, argv);
  std::fflush(nullptr);
  // Command tasks may still wait on the worker pools; they end with the process.
  std::_Exit(status);
}
