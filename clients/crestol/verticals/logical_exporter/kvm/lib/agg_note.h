/* Aggregation notes: the note actions that name the logical entity a flow
 * counts for and what it counts. */
#ifndef AGG_NOTE_H
#define AGG_NOTE_H 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AGG_NOTE_MIN_LEN 25
#define AGG_NOTE_LEN 30     /* With its pad, as the flows carry it. */
#define AGG_KEY_TEXT_LEN 36 /* 8-4-4-4-12 without the nul. */

struct agg_note {
  uint8_t aggregation_key[16]; /* The entity's UUID, network order. */
  uint8_t counter_type;
};

/* Decodes the 'len' bytes of a note action's payload at 'note'. Returns true
 * and fills '*out' when they hold an aggregation note (at least 25 bytes,
 * bytes 6 and 7 being 0x80 0x03), false otherwise with '*out' untouched. */
bool agg_note_decode(const uint8_t *note, size_t len, struct agg_note *out);

/* Writes 'note' as the AGG_NOTE_LEN note bytes a counting flow carries. */
void agg_note_encode(const struct agg_note *note, uint8_t out[AGG_NOTE_LEN]);

/* Writes the key as lower-case 8-4-4-4-12 text and a nul into 'text'. */
void agg_key_format(const uint8_t key[16], char text[AGG_KEY_TEXT_LEN + 1]);

#ifdef __cplusplus
}
#endif

#endif /* agg_note.h */
