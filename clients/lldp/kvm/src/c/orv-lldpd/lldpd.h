/* The LLDP daemon: advertises the host's physical interfaces, learns their
 * neighbours, answers "lldpd/..." control commands and the management
 * plane's neighbour query.
 *
 * The program module calls these from its main thread only. */
#ifndef LLDPD_H
#define LLDPD_H 1

#include <stdbool.h>

/* Starts the daemon against the OVSDB 'database'.  Returns 0 if successful,
 * 1 after logging why not. */
int lldpd_init(const char *database);

/* One pass of the main loop.  Returns 1 to go on, 0 when the daemon is to
 * terminate (the message bus closed its client). */
int lldpd_run(void);

/* Registers the main loop's wake-up conditions with the poll loop. */
void lldpd_wait(void);

/* Stops every thread and frees the daemon's state. */
void lldpd_uninit(void);

/* Parses 'text' as the send interval in seconds.  Returns true when it was
 * taken; a text that is no number is ignored silently, a number outside
 * 1..16383 is ignored with an error. */
bool lldpd_set_send_interval(const char *text);

void lldpd_set_test_mode(bool);

#endif /* lldpd.h */
