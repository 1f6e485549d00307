// The floor of a plain run: a C++ program that prints one line with
// std::cout, so the C++ runtime (libstdc++) is loaded and started as in a
// test executable.
#include <iostream>

int main() {
  std::cout << "one line from std::cout\n";
  return 0;
}
