// The baseline for whole-run timings: a native program that prints the same line as the kernel
// program, 10 to 109 each followed by a tab, then "Hurray!".
#include <cstdio>

int main() {
  for (int k = 10; k < 110; ++k)
    std::printf("%d\t", k);
  std::printf("Hurray!");
  return 0;
}
