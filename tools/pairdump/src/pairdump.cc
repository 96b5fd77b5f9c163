/*
 * Turns the command line into one filter set and a time mode, then prints the given logs in order
 * to standard output, each through its own MonitorLogReader. A log cut short is remembered in the
 * exit status while later files are still read. A failure to open, read or write ends the run at
 * once. Messages about failures go to standard error, apart from the line for missing file names.
 */
#include "pairdump.h"

#include <unistd.h>

#include <boost/tokenizer.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

namespace pairdump {

namespace {

// Statuses beyond the usage and open failures (1).
const int kStatusCutShort = 2;
const int kStatusOutputFailed = 3;

[[noreturn]] void PrintUsage(std::ostream &to = std::cerr, int status = 1) {
  to << "Usage: "
     << "pairdump"
     << " [-l] [-f <path>] [-m <monitor pair list>] "
     << "<input file 1> <input file 2> ..." << '\n'
     << " If -l option set, times will be converted to local time." << '\n'
     << " -f option will filter the output and displays only "
     << " a few monitor pairs specified in the file at <path>." << '\n'
     << " -m takes a comma seprated list of monitor pairs that "
     << "are of interest and filters the output" << '\n'
     << std::flush;
  // A help text that could not be written turns the requested status 0 into 1.
  std::exit(to ? status : 1);
}

// One name a line, unchanged (a carriage return stays part of it). Returns
// 0; -1 when the file cannot be opened; the error number when it cannot be
// read (a directory opens but cannot be read).
int AddFilterFile(const std::string &path, FilterSet *filter) {
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  // A last line without a newline sets only the end-of-file state, so its name is still added:
  // "c\n\nb" gives c and b.
  while (in.good()) {
    errno = 0;
    std::getline(in, line);
    if (in.bad()) return errno != 0 ? errno : EIO;
    // An empty name would match records whose key is empty.
    if (!line.empty()) filter->insert(line);
  }
  return 0;
}

}  // namespace

void AddPairList(const std::string &list, FilterSet *filter) {
  boost::char_separator<char> comma(",");
  boost::tokenizer<boost::char_separator<char>> pieces(list, comma);
  for (const std::string &p : pieces) filter->insert(p);
}

int PairdumpMain(int argc, char **argv) {
  if (argc < 2) PrintUsage();
  // Help is recognised only as the first argument; a later -h is an unknown option to getopt and
  // ends with status 1.
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) PrintUsage(std::cout, 0);
  bool useUtc = true;
  bool filterOn = false;
  std::string pairList;
  std::string filterFile;
  bool haveFilterFile = false;
  int c;
  while ((c = getopt(argc, argv, "lm:f:")) != -1) {
    switch (c) {
      case 'l':
        useUtc = false;
        break;
      case 'm':
        // A repeated option replaces the earlier one: "-m b -m c" keeps c alone.
        pairList = optarg;
        // Kept apart from the list's content: with -m "" and no -f the filter is on but empty, so
        // no pair is printed.
        filterOn = true;
        break;
      case 'f':
        filterFile = optarg;
        haveFilterFile = true;
        filterOn = true;
        break;
      default:
        PrintUsage();
    }
  }
  if (optind >= argc) {
    std::cout << "monitor pair dumps not specified." << '\n' << std::flush;
    PrintUsage();
  }

  FilterSet filter;
  if (filterOn) {
    // A non-empty -m list wins over -f, whose file is then not even opened; an empty one leaves
    // the choice to -f.
    if (!pairList.empty()) {
      AddPairList(pairList, &filter);
    } else if (haveFilterFile) {
      const int error = AddFilterFile(filterFile, &filter);
      if (error < 0) {
        std::cerr << "Unable to open the file " << filterFile << '\n' << std::flush;
        return 1;
      }
      if (error > 0) {
        std::cerr << "Unable to read the file " << filterFile << ": " << std::strerror(error) << '\n' << std::flush;
        return 1;
      }
    }
  }

  // localtime_r, unlike localtime, need not read TZ itself, so the zone is set up once before any
  // conversion.
  tzset();
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    const std::string path = argv[i];
    MonitorLogReader reader(path);
    if (!reader.ok()) {
      std::cerr << "Failed to open " << path << ". Exiting." << '\n' << std::flush;
      return 1;
    }
    reader.SetUseUtc(useUtc);
    // Cleared so that an error left by earlier calls is not reported as the reason of a failed
    // write.
    errno = 0;
    const DumpEnd end = reader.DumpBatches(filterOn, filter, std::cout, std::cerr);
    // A read that failed ends the stream as its end does: not an empty or
    // short log.
    if (reader.ReadErrno() != 0) {
      std::cerr << "Failed to read " << path << ": " << std::strerror(reader.ReadErrno()) << ". Exiting." << '\n'
                << std::flush;
      return 1;
    }
    switch (end) {
      case DumpEnd::kRead:
        break;
      case DumpEnd::kCutShort:
        // Never reset by a later good file, so one cut log among several still gives 2.
        status = kStatusCutShort;
        break;
      case DumpEnd::kOutputFailed:
        std::cerr << "Failed to write the output: " << std::strerror(errno) << '\n' << std::flush;
        return kStatusOutputFailed;
    }
  }
  // Lines of earlier files may still wait in the buffer of a redirected
  // output.
  std::cout.flush();
  // A failed final flush outranks a cut log: 3 is returned even when status is 2.
  if (!std::cout) {
    std::cerr << "Failed to write the output: " << std::strerror(errno) << '\n' << std::flush;
    return kStatusOutputFailed;
  }
  return status;
}

}  // namespace pairdump
