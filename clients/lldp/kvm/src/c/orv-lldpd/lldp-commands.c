/* The "lldpd/..." control commands, run on the main thread by the control
 * server. */
#include <config.h>

#include "lldp-commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lldp-iface.h"
#include "lldp-msg.h"
#include "lldp-show.h"
#include "lldp-table.h"
#include "lldpd.h"
#include "lldpd-private.h"
#include "openvswitch/dynamic-string.h"
#include "socket-util.h"
#include "unixctl.h"
#include "util.h"

/* Reduces a path to a bare file name in LLDP_SAVE_DIR, or returns NULL if it is anything else.
   With or without the folder in front, "a.bin" gives "a.bin"; "a/b", "", "." and ".." give NULL.
   The result points into 'path', so it must not be freed and lives only as long as that string. */
const char *lldp_save_name(const char *path) {
  static const char dir[] = LLDP_SAVE_DIR "/";
  const char *name = path;

  /* The compared length includes the slash but not the terminator, so a folder whose name merely
     begins the same way does not match. */
  if (!strncmp(path, dir, sizeof dir - 1)) {
    name = path + sizeof dir - 1;
  }
  if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) {
    return NULL;
  }
  return name;
}

static void write_conf_file(bool on) {
  const char *text = on ? "true" : "false";
  FILE *f = fopen(conf_filename, "w");

  if (!f) {
    VLOG_ERR("Unable to open file %s for writing", conf_filename);
    return;
  }
  if (fputs(text, f) == EOF) {
    VLOG_ERR("Unable to write to file");
  }
  /* fputs() may only fill the buffer, so a write error such as a full disk can first show up when
     fclose() flushes it. */
  if (fclose(f)) {
    VLOG_ERR("Unable to write to file");
  }
}

static void set_advertise(struct unixctl_conn *conn, bool on) {
  /* The mutex covers both the flag and the file, so nothing that takes it sees the flag changed
     before the file has been dealt with. */
  ovs_mutex_lock(&send_mutex);
  send_frames = on;
  write_conf_file(on);
  ovs_mutex_unlock(&send_mutex);
  unixctl_command_reply(conn,
                        on ? "LLDP Daemon: Start sending LLDP frames\n" : "LLDP Daemon: Stopped sending LLDP frames\n");
}

static void lldpd_unixctl_start(struct unixctl_conn *conn, int argc OVS_UNUSED, const char *argv[] OVS_UNUSED,
                                void *aux OVS_UNUSED) {
  set_advertise(conn, true);
}

static void lldpd_unixctl_stop(struct unixctl_conn *conn, int argc OVS_UNUSED, const char *argv[] OVS_UNUSED,
                               void *aux OVS_UNUSED) {
  set_advertise(conn, false);
}

static void lldpd_unixctl_set_interval(struct unixctl_conn *conn, int argc OVS_UNUSED, const char *argv[],
                                       void *aux OVS_UNUSED) {
  if (lldpd_set_send_interval(argv[1])) {
    char *reply = xasprintf("LLDP Daemon: Send interval set to %s\n", argv[1]);
    unixctl_command_reply(conn, reply);
    free(reply);
  } else {
    char *reply = xasprintf(
        "LLDP Daemon: Send interval must be between "
        "%d and %d\n",
        LLDP_INTERVAL_MIN, LLDP_INTERVAL_MAX);
    unixctl_command_reply(conn, reply);
    free(reply);
  }
}

static void lldpd_unixctl_get_interval(struct unixctl_conn *conn, int argc OVS_UNUSED, const char *argv[] OVS_UNUSED,
                                       void *aux OVS_UNUSED) {
  char *reply = xasprintf("LLDP Daemon: Send interval is %d\n", lldp_send_interval);
  unixctl_command_reply(conn, reply);
  free(reply);
}

static void lldpd_unixctl_status(struct unixctl_conn *conn, int argc OVS_UNUSED, const char *argv[] OVS_UNUSED,
                                 void *aux OVS_UNUSED) {
  struct lldp_ifaces *ifaces = lldpd_selected_ifaces();
  char *head, *counts, *reply;

  /* The two mutexes are taken one after the other, never nested, so this adds no lock order
     between them. The reference on ifaces is held until the reply has been built and sent. */
  ovs_mutex_lock(&send_mutex);
  head = lldp_status_head(send_frames, lldp_send_interval);
  ovs_mutex_unlock(&send_mutex);

  ovs_mutex_lock(&lldp_mutex);
  counts = lldp_status_counts(ifaces, interface_lldp_map);
  ovs_mutex_unlock(&lldp_mutex);

  reply = xasprintf("%s%s", head, counts);
  unixctl_command_reply(conn, reply);
  free(reply);
  free(head);
  free(counts);
  lldp_ifaces_unref(ifaces);
}

static void lldpd_unixctl_show(struct unixctl_conn *conn, int argc, const char *argv[], void *aux OVS_UNUSED) {
  struct lldp_ifaces *ifaces = lldpd_selected_ifaces();
  char *text;

  ovs_mutex_lock(&lldp_mutex);
  /* Without an argument the name is NULL. The text is built whole under the lock, so the reply can
     be sent after the table has been released. */
  text = lldp_show_text(ifaces, interface_lldp_map, argc > 1 ? argv[1] : NULL);
  ovs_mutex_unlock(&lldp_mutex);
  unixctl_command_reply(conn, text);
  free(text);
  lldp_ifaces_unref(ifaces);
}

/* Writes 'len' bytes to the file 'path' in LLDP_SAVE_DIR; returns the reply
 * text. Sets '*refused' when 'path' leads out of that folder or the file
 * cannot be opened or written: the client gets an error with the reason,
 * never a success reply for a file that was not written. */
static char *save_file(const char *path, const uint8_t *data, size_t len, bool *refused) {
  const char *name = lldp_save_name(path);
  int dir = -1, fd = -1;
  size_t written;
  char *reply;

  /* The daemon runs as root: without these checks a client could have
   * any file of the host overwritten. */
  *refused = false;
  if (!name) {
    *refused = true;
    return xasprintf("Unable to open file %s for writing: only a file name in %s may be written", path,
                     LLDP_SAVE_DIR);
  }
  dir = open(LLDP_SAVE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    /* Opening relative to the folder's descriptor, with a name that has no slash, keeps the file
       in that folder. O_NOFOLLOW makes a symbolic link under that name fail with ELOOP, which gets
       its own text below. Mode 0600 applies only when the file is created. */
    fd = openat(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    int error = errno;

    *refused = true;
    if (dir >= 0) {
      close(dir);
    }
    return xasprintf("Unable to open file %s for writing: %s", path,
                     error == ELOOP ? "it is a symbolic link" : ovs_strerror(error));
  }
  close(dir);
  int error = write_fully(fd, data, len, &written);
  if (error) {
    *refused = true;
    reply = xasprintf("Unable to write to file %s: %s", path, ovs_strerror(error));
  } else {
    reply = xasprintf("Interface neighbors written to %s", path);
  }
  close(fd);
  return reply;
}

static void lldpd_unixctl_save(struct unixctl_conn *conn, int argc, const char *argv[], void *aux OVS_UNUSED) {
  struct lldp_ifaces *ifaces = lldpd_selected_ifaces();
  /* argc counts the command name itself: with 2 the last argument is the file and no interface is
     singled out; with 3 argv[1] is the interface and argv[2] the file. */
  const char *path = argv[argc - 1];
  uint8_t *data = NULL;
  size_t len = 0;
  char *reply;

  ovs_mutex_lock(&lldp_mutex);
  if (argc == 2) {
    lldp_msg_reply(ifaces, interface_lldp_map, NULL, &data, &len);
  } else {
    const struct lldp_iface *i = lldp_ifaces_by_name(ifaces, argv[1]);
    if (i) {
      lldp_msg_interface(i, interface_lldp_map, &data, &len);
    }
  }
  ovs_mutex_unlock(&lldp_mutex);
  /* The message is in a buffer of its own by now, so the lock and the reference are given up
     before the file is written. */
  lldp_ifaces_unref(ifaces);

  /* data starts as NULL and stays so when the interface name is unknown; no file is opened in that
     case. */
  if (!data) {
    unixctl_command_reply(conn, "Unable to create interface protobuf msg");
    return;
  }
  bool refused;
  reply = save_file(path, data, len, &refused);
  if (refused) {
    unixctl_command_reply_error(conn, reply);
  } else {
    unixctl_command_reply(conn, reply);
  }
  free(reply);
  free(data);
}

void lldpd_commands_register(void) {
  /* The two numbers are the fewest and most arguments, not counting the command name. The handlers
     index argv on the strength of them: lldpd/save with 1 and 2 sees argc as 2 or 3. */
  unixctl_command_register("lldpd/save", "[interface-name] <file-name>", 1, 2, lldpd_unixctl_save, NULL);
  unixctl_command_register("lldpd/show", "[interface-name]", 0, 1, lldpd_unixctl_show, NULL);
  unixctl_command_register("lldpd/start", "", 0, 0, lldpd_unixctl_start, NULL);
  unixctl_command_register("lldpd/stop", "", 0, 0, lldpd_unixctl_stop, NULL);
  unixctl_command_register("lldpd/set_interval", "<interval>", 1, 1, lldpd_unixctl_set_interval, NULL);
  unixctl_command_register("lldpd/get_interval", "", 0, 0, lldpd_unixctl_get_interval, NULL);
  unixctl_command_register("lldpd/status", "", 0, 0, lldpd_unixctl_status, NULL);
}
