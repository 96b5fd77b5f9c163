/*
 * Hands the command line to BlobtextMain and exits with its status.
 */
#include "blobtext.h"

int main(int argc, char **argv) { return blobtext::BlobtextMain(argc, argv); }
