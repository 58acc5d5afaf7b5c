/* Checking a cube file: every rule the reader relies on, read from the
 * first data page to the last, each page once. */
#ifndef HOLAP_PUBLIC_CHECK_H
#define HOLAP_PUBLIC_CHECK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a check found. An error is a broken rule: a reader may refuse the
 * file or some of its cells. A note is a finding that breaks no rule. */
typedef struct HolapCheckVerdict {
  uint64_t errors;
  uint64_t notes;
} HolapCheckVerdict;

#define HOLAP_FINDING_ERROR 1
#define HOLAP_FINDING_NOTE 0

/* Receives one finding: HOLAP_FINDING_ERROR or HOLAP_FINDING_NOTE, and its
 * text, such as "cube.holap: data page 3 offset 12: RULE" (valid during the
 * call). */
typedef void (*HolapCheckFindingCallback)(void* userData, int kind, const char* text);

/* Checks the cube file at `path` and fills *verdict: its pages, and the
 * schema after them when the file carries one (holap/schema.h), whose
 * damage is one error ("FILE: schema trailer at byte N: checksum does not
 * match"); bytes after the pages that are no schema are none. `onFinding`, when not
 * null, receives each finding as it is found. Returns HOLAP_STATUS_OK when
 * the file was checked, whatever the verdict (a header that breaks its
 * limits is one error); otherwise the failure status of the file that could
 * not be opened or read (reported), with *verdict zeroed; HOLAP_ERR_FAIL
 * for a null path or verdict. An exception thrown by onFinding ends the
 * check as a failure (see holap/status.h), *verdict zeroed. */
int holapCheckFile(const char* path, HolapCheckFindingCallback onFinding, void* userData, HolapCheckVerdict* verdict);

#ifdef __cplusplus
}
#endif

#endif
