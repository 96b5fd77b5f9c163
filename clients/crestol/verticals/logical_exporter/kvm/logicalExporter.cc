/*
 * Starts the program through LogicalExporterMain, with dfwStatsInit as the collector
 * initialisation.
 */
#include "dfwStats.h"
#include "logicalExporterMain.h"

int main(int argc, char **argv) { return LogicalExporterMain(argc, argv, dfwStatsInit); }
