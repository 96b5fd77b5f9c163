/*
 * Hands the command line to PairdumpMain and exits with its result.
 */
#include "pairdump.h"

int main(int argc, char **argv) { return pairdump::PairdumpMain(argc, argv); }
