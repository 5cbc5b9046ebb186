// tesk-core: entry point. The program's behaviour arrives with its own module; for now it only
// reports that it was built.
#include <cstdio>

int main() {
  std::fputs("tesk-core: built; this program does not do anything yet\n", stderr);
  return 0;
}
