/*
 * Converts aggregation notes to and from raw bytes and prints their keys; decoding and encoding
 * share fixed offsets, so change them together.
 */
#include "agg_note.h"

#include <string.h>

bool agg_note_decode(const uint8_t *note, size_t len, struct agg_note *out) {
  if (!note || len < AGG_NOTE_MIN_LEN || note[6] != 0x80 || note[7] != 0x03) {
    return false;
  }
  memcpy(out->aggregation_key, note + 8, sizeof out->aggregation_key);
  out->counter_type = note[24];
  return true;
}

void agg_note_encode(const struct agg_note *note, uint8_t out[AGG_NOTE_LEN]) {
  /* Zeroes the bytes before the marker and the pad after byte 24. */
  memset(out, 0, AGG_NOTE_LEN);
  out[6] = 0x80;
  out[7] = 0x03;
  memcpy(out + 8, note->aggregation_key, sizeof note->aggregation_key);
  out[24] = note->counter_type;
}

void agg_key_format(const uint8_t key[16], char text[AGG_KEY_TEXT_LEN + 1]) {
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;

  for (size_t i = 0; i < 16; i++) {
    /* Dashes precede these bytes, giving 8-4-4-4-12 digits. */
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text[o++] = '-';
    }
    text[o++] = hex[key[i] >> 4];
    text[o++] = hex[key[i] & 0x0f];
  }
  text[o] = '\0';
}
