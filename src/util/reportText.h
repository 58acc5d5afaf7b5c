/* A report of the library as a person reads it.
 *
 * Every report starts with the name of the function that made it
 * ("holapCubeOpen: ..."), which tells a developer where to look but tells a
 * user nothing; and a failure that passes up through several functions
 * leaves one report per level, "call to X failed", after the one that said
 * what went wrong. The holap tool and the Python binding show what a user
 * needs: each report without its function's name, and none of the reports
 * that only pass a failure on. */
#ifndef HOLAP_REPORT_TEXT_H
#define HOLAP_REPORT_TEXT_H

#include <string.h>

namespace holap {

/* `message` without its leading "functionName: ", or nullptr for a report
 * that only says a call failed, whose cause an earlier report gave. The
 * result points into `message`. */
inline const char* readableReport(const char* message) {
  const char* at = message;
  while (*at == '_' || (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') || (*at >= '0' && *at <= '9')) at++;
  const char* text = at != message && at[0] == ':' && at[1] == ' ' ? at + 2 : message;
  return strncmp(text, "call to ", 8) == 0 ? nullptr : text;
}

}  // namespace holap

#endif
