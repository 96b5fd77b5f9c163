// The program's start-up, apart from main so that a test can run it with a
// collector initialisation of its own.
#ifndef LOGICAL_EXPORTER_MAIN_H
#define LOGICAL_EXPORTER_MAIN_H

int LogicalExporterMain(int argc, char **argv, int (*collectorInit)());

#endif
