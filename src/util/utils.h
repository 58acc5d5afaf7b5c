/* Diagnostics log, sorted vector, bit and string helpers, status codes and
 * the run-time paths of the system. */
#ifndef HOLAP_UTILS_H
#define HOLAP_UTILS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 for success, negative for failure. */
#define STATUS_OK 0
#define ERR_DIM_RANGE (-1)
#define ERR_OPEN (-2)
#define ERR_NOMEM (-4)
#define ERR_SEEK (-5)
#define ERR_READ (-6)
#define END_OF_ROWS (-11)
#define ERR_FAIL (-999)

/* Fixed locations. HOLAP_CUBE_DIR and HOLAP_LOG_DIR, when set and not
 * empty, replace the cube directory and the log directory. */
#define HOLAP_DEFAULT_CUBE_DIR "/win/tez_experiments/"
#define HOLAP_DEFAULT_LOG_DIR "/win/tez_data/HOLAPFiles/Logs/"
#define HOLAP_DEBUG_LOG_NAME "debug.log"
#define HOLAP_ERROR_LOG_NAME "error.log"

/* The configured cube directory, always ending in '/'. The returned string
 * lives until the next call. */
const char* holapCubeDirectory(void);
/* The configured log directory, always ending in '/'. */
const char* holapLogDirectory(void);

/* ---- Diagnostics log ---- */

extern FILE* debugLog;
extern FILE* errorLog;

/* Opens both logs in the configured log directory. */
int utilsModuleInit(void);
/* Opens the two logs at the given paths (mode "w"). */
int utilsModuleInitPaths(const char* debugPath, const char* errorPath);
int utilsModuleExit(void);

void printusrerr(const char* message);
void printsyserr(const char* message);
void printdebug(const char* message, int level);

/* Where reports are echoed; standard output unless changed. A program whose
 * standard output carries data (the holap tool) echoes to standard error. */
void utilsSetEchoStream(FILE* stream);

/* ---- Sorted vector ---- */

typedef struct Vector {
  int32_t capacity;
  int32_t length;
  int32_t increment;
  char** keys;
  void** values;
} Vector;

int initVector(Vector* vector, int capacity, int increment);
int extendVector(Vector* vector);
int add2Vector(Vector* vector, char* key, void* value);
void* getFromVector(Vector* vector, const char* key);
int freeVector(Vector* vector);

/* ---- Bit and string helpers ---- */

void setBit(unsigned char* bytes, int n);
int getBit(const unsigned char* bytes, int n);
char* strclone(const char* text);

#ifdef __cplusplus
}

#include <string>

#include "holap/report.h"

/* Routes every later report to `handler` (null: the logs and echo), as
 * holapSetReportHandler says. */
void routeReports(HolapReportHandler handler, void* userData);

/* printf-style formatting into a string, for messages. */
std::string formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* `text` (a file name, as a rule) made safe to put into a report: a control
 * character is written as an escape (\n, \r, \t, \x1b, ...) and a backslash
 * as two, so that a name can neither end a report line nor forge the next
 * one, and every name still reads back unambiguously. Other bytes, UTF-8
 * among them, are kept. */
std::string escapeForMessage(const std::string& text);

/* Bit maps held in plain char arrays. */
inline void setBit(char* bytes, int n) { setBit(reinterpret_cast<unsigned char*>(bytes), n); }
inline int getBit(const char* bytes, int n) { return getBit(reinterpret_cast<const unsigned char*>(bytes), n); }
#endif

#endif
