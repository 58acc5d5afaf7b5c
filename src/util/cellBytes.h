/* Copying one cell's bytes. Cells are copied one at a time in the hottest
 * loops (a sparse entry, a batch answer), so the common sizes are a single
 * fixed-size move rather than a call to the library's memcpy. */
#ifndef HOLAP_CELL_BYTES_H
#define HOLAP_CELL_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace holap {

inline void copyCell(unsigned char* to, const unsigned char* from, int64_t size) {
  switch (size) {
    case 1:
      to[0] = from[0];
      break;
    case 2:
      memcpy(to, from, 2);
      break;
    case 4:
      memcpy(to, from, 4);
      break;
    case 8:
      memcpy(to, from, 8);
      break;
    default:
      memcpy(to, from, static_cast<size_t>(size));
  }
}

}  // namespace holap

#endif
