/*
 * Entry point that hands the whole process to the library's run, never returning.
 */
#include "lib.hpp"

namespace kestrelon_desktop {
[[noreturn]] void main() { kestrelon_desktop_lib::run(); }
}  // namespace kestrelon_desktop

int main() { kestrelon_desktop::main(); }
