// brisko-invoke COMMAND [JSON]: runs one IPC command of brisko_ravo without a window.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: brisko-invoke COMMAND [JSON] | --list\n");
    return 2;
  }
  std::fprintf(stderr, "no commands are registered yet\n");
  return 1;
}
