/* orv-lldpd: the program module (entry point, options, "exit"). */
#include <config.h>

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "command-line.h"
#include "daemon.h"
#include "dirs.h"
#include "fatal-signal.h"
#include "lldpd.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/vlog.h"
#include "stream.h"
#include "unixctl.h"
#include "util.h"

VLOG_DEFINE_THIS_MODULE(orv_lldpd);

#define LIBRARY_VERSION "2.5.90.4076902"
#define CONTROL_SOCKET "/var/run/dravon/orv-lldp/orv-lldpd.ctl"

static unixctl_cb_func orv_lldpd_exit;
static char *parse_options(int argc, char *argv[]);
OVS_NO_RETURN static void usage(void);

int main(int argc, char *argv[]) {
  struct unixctl_server *unixctl;
  bool exiting = false;
  char *remote;
  mode_t old_umask;
  int retval;

  ovs_set_program_name(argv[0], LIBRARY_VERSION);
  remote = parse_options(argc, argv);
  /* Without this, writing to a socket whose peer has gone would kill the daemon instead of
     returning an error. */
  fatal_ignore_sigpipe();

  /* When detaching, the launching process waits until daemonize_complete(), so an exit on the
     failures in between still reaches whoever started the daemon. */
  daemonize_start(false);
  mkdir(ovs_rundir(), 0755);

  /* Commands on this socket switch advertising and write files: only the
   * owner may connect. */
  old_umask = umask(0177);
  retval = unixctl_server_create(CONTROL_SOCKET, &unixctl);
  /* The mask of 0177 leaves the socket with mode 0600 at most; it is restored at once so that
     files created later are not affected. */
  umask(old_umask);
  if (retval) {
    exit(EXIT_FAILURE);
  }
  /* The handler gets the address of main()'s local flag, which outlives the server because the
     server is destroyed before main() returns. */
  unixctl_command_register("exit", "", 0, 0, orv_lldpd_exit, &exiting);

  if (lldpd_init(remote)) {
    exit(EXIT_FAILURE);
  }
  daemonize_complete();

  for (;;) {
    unixctl_server_run(unixctl);
    /* Commands have just run, so "exit" is noticed here before another pass could send frames. */
    if (exiting || !lldpd_run()) {
      break;
    }
    /* poll_block() forgets its wake-up conditions once it returns, so both wait calls have to
       register theirs again on every iteration. */
    lldpd_wait();
    unixctl_server_wait(unixctl);
    poll_block();
  }

  /* The control socket goes first, so that no command can run on state that lldpd_uninit() has
     freed. */
  unixctl_server_destroy(unixctl);
  lldpd_uninit();
  free(remote);
  return 0;
}

static char *parse_options(int argc, char *argv[]) {
  enum {
    DAEMON_OPTION_ENUMS,
    VLOG_OPTION_ENUMS,
  };
  static const struct option long_options[] = {
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, 'V'},
      {"lldp-send-interval", required_argument, NULL, 'i'},
      {"test", no_argument, NULL, 't'},
      DAEMON_LONG_OPTIONS,
      VLOG_LONG_OPTIONS,
      {NULL, 0, NULL, 0},
  };
  /* The short options are derived from the table above, so a row with a character value needs no
     second list. The string is allocated and freed after the loop. */
  char *short_options = ovs_cmdl_long_options_to_short_options(long_options);

  for (;;) {
    int c = getopt_long(argc, argv, short_options, long_options, NULL);
    if (c == -1) {
      break;
    }
    switch (c) {
      case 'h':
        usage();

      case 'V':
        printf("1.0.0\n");
        exit(EXIT_SUCCESS);

      case 'i':
        /* The result is ignored on purpose of the interface: a rejected value leaves the current
           interval, 30 by default, and startup goes on. */
        lldpd_set_send_interval(optarg);
        break;

      case 't':
        lldpd_set_test_mode(true);
        break;

        VLOG_OPTION_HANDLERS
        DAEMON_OPTION_HANDLERS

      case '?':
        exit(EXIT_FAILURE);

      default:
        abort();
    }
  }
  free(short_options);

  argc -= optind;
  argv += optind;
  /* After the shift by 'optind', argv[0] is the first non-option argument. Both returning cases
     give an allocated string, which main() frees. */
  switch (argc) {
    case 0:
      return xasprintf("unix:%s/db.sock", ovs_rundir());
    case 1:
      return xstrdup(argv[0]);
    default:
      VLOG_FATAL(
          "at most one non-option argument accepted; "
          "use --help for usage");
  }
}

static void usage(void) {
  printf(
      "%s: Dravon ORV link layer discover protocol daemon\n"
      "usage: %s [OPTIONS] [DATABASE]\n"
      "where DATABASE is a socket on which ovsdb-server is listening\n"
      "      (default: \"unix:%s/db.sock\").\n",
      program_name, program_name, ovs_rundir());
  stream_usage("DATABASE", true, false, true);
  daemon_usage();
  vlog_usage();
  printf(
      "\nOther options:\n"
      "  -h, --help              display this help message\n"
      "  -V, --version           display version information\n"
      "  -i, --lldp-send-interval sets the lldp send interval\n"
      "  -t, --test              test mode");
  exit(EXIT_SUCCESS);
}

static void orv_lldpd_exit(struct unixctl_conn *conn, int argc OVS_UNUSED, const char *argv[] OVS_UNUSED,
                           void *exiting_) {
  bool *exiting = exiting_;
  *exiting = true;
  /* A NULL body reports success without text. The loop in main() sees the flag once
     unixctl_server_run() returns. */
  unixctl_command_reply(conn, NULL);
}
