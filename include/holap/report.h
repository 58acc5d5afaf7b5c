/* The report hook: where the library's reports go.
 *
 * The library reports every failure it meets, and traces its progress, as
 * one line of text each: a call of this interface that fails makes one
 * report, the one that says what went wrong (holapLastError keeps its
 * text). By default a report is written to the debug and
 * error logs (when open) and echoed on standard output, as the console has
 * always shown them ("DB_USR_ERR: ...", "DB_SYS_ERR: ... ERR_NO: ..."). A
 * program that embeds the library, or a language binding, installs a handler
 * instead and receives every report as plain data: nothing is then written
 * to the logs or echoed. */
#ifndef HOLAP_PUBLIC_REPORT_H
#define HOLAP_PUBLIC_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The kind of a report. */
typedef enum HolapReportKind {
  HOLAP_REPORT_DEBUG = 0,       /* a trace line (written only at trace level 0 or below) */
  HOLAP_REPORT_USER_ERROR = 1,  /* a fault the library found: bad input, a failed step */
  HOLAP_REPORT_SYSTEM_ERROR = 2 /* a failed operating-system or standard-library call */
} HolapReportKind;

/* Receives one report. `errorNumber` is the value errno held when the report
 * was made (it explains a system error; for the other kinds it is whatever
 * errno held). `message` is the report's text without prefix or newline,
 * such as "holapCubeOpen: open failed for cubes/a.holap"; it is valid only
 * during the call. The handler runs on the thread that made the report,
 * possibly on several threads at once, and must not call the library. The
 * library keeps errno as it was, whatever the handler does. */
typedef void (*HolapReportHandler)(void* userData, int kind, int errorNumber, const char* message);

/* Routes every later report to `handler`, with `userData` passed through.
 * A null handler restores the default: logs and echo, byte for byte as
 * before. Set the handler before other threads start using the library. */
void holapSetReportHandler(HolapReportHandler handler, void* userData);

#ifdef __cplusplus
}
#endif

#endif
