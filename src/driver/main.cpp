/*
 * Hands the command line to runMain and exits with its status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) {
  return talvor::runMain(argc, argv);
}
