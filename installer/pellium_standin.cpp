// Stands in for the main program in the payload while the build has none:
// says so and ends.

#include <cstdio>

int main() {
  std::puts("Orvane Zuve 3.2.0: the program itself is not part of this build yet.");
  return 0;
}
