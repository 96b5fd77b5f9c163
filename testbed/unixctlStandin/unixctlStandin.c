/* Stand-in for a host daemon's unixctl control socket (orv-agent, ovs-rutd):
 * answers each command with the reply canned for it in a file, which is
 * read again at every request so a test can change the answers.
 *
 *   unixctlStandin --socket PATH --replies FILE [--log FILE]
 *   unixctlStandin --rutd --replies FILE [--log FILE]
 *       --rutd holds OVS_RUNDIR/ovs-rutd.pid locked and listens on
 *       OVS_RUNDIR/ovs-rutd.PID.ctl, as the L3 daemon does.
 *
 * Replies file: a line "@ COMMAND [ARG...]" starts the result text for
 * that command and argument list, "! COMMAND [ARG...]" its error text; the
 * lines up to the next "@" or "!" line are the text, each ending in a
 * newline. Commands are registered from the file at start-up. A request
 * without a canned reply gets an error. --log appends "COMMAND [ARG...]"
 * per request. Runs until killed. */
#include <config.h>

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command-line.h"
#include "daemon.h"
#include "openvswitch/dynamic-string.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "sset.h"
#include "unixctl.h"
#include "util.h"

static const char *replies_file;
static const char *log_file;

/* Finds the reply for 'key' in the file: returns its text (caller frees)
 * with '*is_error' set, or NULL when none is canned. */
static char *find_reply(const char *key, bool *is_error) {
  FILE *f = fopen(replies_file, "r");
  struct ds line = DS_EMPTY_INITIALIZER;
  struct ds body = DS_EMPTY_INITIALIZER;
  bool in_block = false;
  bool found = false;

  if (!f) {
    return NULL;
  }
  while (!ds_get_line(&line, f)) {
    const char *s = ds_cstr(&line);
    if ((s[0] == '@' || s[0] == '!') && s[1] == ' ') {
      if (in_block) {
        found = true;
        break;
      }
      if (!strcmp(s + 2, key)) {
        in_block = true;
        *is_error = s[0] == '!';
      }
    } else if (in_block) {
      ds_put_format(&body, "%s\n", s);
    }
  }
  found = found || in_block;
  fclose(f);
  ds_destroy(&line);
  if (!found) {
    ds_destroy(&body);
    return NULL;
  }
  return ds_steal_cstr(&body);
}

static void answer(struct unixctl_conn *conn, int argc, const char *argv[], void *aux OVS_UNUSED) {
  struct ds key = DS_EMPTY_INITIALIZER;
  bool is_error = false;

  for (int i = 0; i < argc; i++) {
    ds_put_format(&key, "%s%s", i ? " " : "", argv[i]);
  }
  if (log_file) {
    FILE *f = fopen(log_file, "a");
    if (f) {
      fprintf(f, "%s\n", ds_cstr(&key));
      fclose(f);
    }
  }
  char *reply = find_reply(ds_cstr(&key), &is_error);
  if (!reply) {
    char *text = xasprintf("no canned reply for %s", ds_cstr(&key));
    unixctl_command_reply_error(conn, text);
    free(text);
  } else if (is_error) {
    /* The error text is sent without its last newline. */
    size_t n = strlen(reply);
    if (n && reply[n - 1] == '\n') {
      reply[n - 1] = '\0';
    }
    unixctl_command_reply_error(conn, reply);
  } else {
    unixctl_command_reply(conn, reply);
  }
  free(reply);
  ds_destroy(&key);
}

static void register_commands(void) {
  FILE *f = fopen(replies_file, "r");
  struct ds line = DS_EMPTY_INITIALIZER;
  struct sset names = SSET_INITIALIZER(&names);

  if (!f) {
    ovs_fatal(errno, "%s", replies_file);
  }
  while (!ds_get_line(&line, f)) {
    const char *s = ds_cstr(&line);
    if ((s[0] == '@' || s[0] == '!') && s[1] == ' ') {
      char *name = xstrdup(s + 2);
      name[strcspn(name, " ")] = '\0';
      if (sset_add(&names, name)) {
        unixctl_command_register(name, "", 0, INT_MAX, answer, NULL);
      }
      free(name);
    }
  }
  fclose(f);
  ds_destroy(&line);
  sset_destroy(&names);
}

int main(int argc, char *argv[]) {
  static const struct option options[] = {
      {"socket", required_argument, NULL, 's'},
      {"rutd", no_argument, NULL, 'r'},
      {"replies", required_argument, NULL, 'f'},
      {"log", required_argument, NULL, 'l'},
      {NULL, 0, NULL, 0},
  };
  const char *socket_path = NULL;
  bool rutd = false;
  struct unixctl_server *server;
  int c;

  set_program_name(argv[0]);
  while ((c = getopt_long(argc, argv, "", options, NULL)) != -1) {
    switch (c) {
      case 's':
        socket_path = optarg;
        break;
      case 'r':
        rutd = true;
        break;
      case 'f':
        replies_file = optarg;
        break;
      case 'l':
        log_file = optarg;
        break;
      default:
        exit(EXIT_FAILURE);
    }
  }
  if (!replies_file || rutd == (socket_path != NULL)) {
    ovs_fatal(0, "usage: %s (--socket PATH | --rutd) --replies FILE [--log FILE]", argv[0]);
  }
  if (rutd) {
    set_program_name("ovs-rutd");
    set_pidfile(NULL);
    daemonize_start(false);
  }
  register_commands();
  int error = unixctl_server_create(socket_path, &server);
  if (error) {
    ovs_fatal(error, "cannot listen");
  }
  if (rutd) {
    daemonize_complete();
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    unixctl_server_run(server);
    unixctl_server_wait(server);
    poll_block();
  }
}
