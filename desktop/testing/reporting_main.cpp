// The program built for tests only: its error reports go to the DSN in KESTRELON_TEST_DSN, which may name a
// server of the test's own over plain HTTP on 127.0.0.1. The shipped program reads nothing of the kind.
#include <cstdlib>

#include "lib.hpp"

int main() {
  const char* dsn = std::getenv("KESTRELON_TEST_DSN");
  kestrelon_desktop_lib::run({dsn != nullptr ? dsn : "", true});
}
