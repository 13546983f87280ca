// Process entry of brisko_ravo.
#include "src/lib/run.h"

int main(int argc, char** argv) {
  return brisko::lib::run(argc, argv);
}
