/*
 * Passes the command-line arguments to halvane::run.
 */
#include "app/run.h"

int main(int argc, char** argv) { halvane::run(argc, argv); }
