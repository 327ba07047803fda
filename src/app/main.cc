/*
 * Passes the arguments to run_main and exits with its status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return quillomat::run_main(argc, argv); }
