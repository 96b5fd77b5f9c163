/*
 * Hands the command line to FlowforgeMain and exits with its status.
 */
#include "ruleCompiler.h"

int main(int argc, char **argv) { return flowforge::FlowforgeMain(argc, argv); }
