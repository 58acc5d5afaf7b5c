/* The catalog: every ".holap" file of the cube directory, open, with its
 * header and page index in memory (HolapFileHeader, format/fileHeader.h),
 * kept sorted by file name. */
#ifndef HOLAP_CATALOG_H
#define HOLAP_CATALOG_H

#include <stdbool.h>
#include <stdint.h>

#include "format/fileHeader.h"
#include "format/holapFormat.h"
#include "util/utils.h"

#ifdef __cplusplus
extern "C" {
#endif

extern Vector holapFileVector;

/* Scans the configured cube directory. */
int holapCatalogModuleInit(void);
/* Scans `cubeDirectory` (a trailing '/' is added when missing). */
int holapCatalogModuleInitDir(const char* cubeDirectory);
int holapCatalogModuleExit(void);
HolapFileHeader* getHolapFileHeader(const char* fileName);
int printHolapFileHeader(const HolapFileHeader* header);

/* Takes the stored header fields (bytes 0 to 1035 of `page`, file page 0)
 * into `record`; fd and pageIndex are left alone. */
void holapHeaderDecode(const unsigned char* page, HolapFileHeader* record);

/* Loads the header and page index of the cube file open on `fd` (positioned
 * at its start) into `record`, which must be zeroed; `name` names the file
 * in messages. On success `record` owns a page index (possibly empty) and
 * `fd`. On failure it owns nothing and `fd` stays the caller's. Reports as
 * the catalog scan does; ERR_FAIL means the header is invalid. */
int holapFileLoad(int fd, const char* name, HolapFileHeader* record);

/* Opens `path` with `flags`, never blocking (O_NONBLOCK, cleared again once
 * open) and closed on exec, and makes sure it is a regular file. Returns the
 * descriptor, or -1 with errno set. `notRegular` is set when the path names
 * something else: a FIFO, a device, a directory, a socket, or a symbolic link
 * when `flags` hold O_NOFOLLOW. Nothing is reported. */
int holapOpenRegularFile(const char* path, int flags, bool* notRegular);

/* Opens `path` read-only (a link is followed; a FIFO or anything else that
 * is not a regular file is refused at once with ERR_OPEN) and loads it as
 * above into a new heap record. Returns STATUS_OK and the record, or a
 * failure status and null. The record is released with holapFileClose.
 * Its reports name `path` as given, escaped, each in one line: "PATH:
 * cannot open" (with the system's reason), "PATH is not a regular file",
 * "PATH is not a holap cube file (REASON)" for a header that fails
 * checkHeaderFields, "PATH: REASON" for a file cut inside its page index. */
int holapFileOpenReadOnly(const char* path, HolapFileHeader** record);
/* Closes the file and releases the record and its page index. */
int holapFileClose(HolapFileHeader* record);

#ifdef __cplusplus
}

#include <string>

#include "util/fileIdentity.h"
#include "util/holapStatus.h"

namespace holap {

/* holapFileOpenReadOnly that also takes the identity of the file it opens
 * (fileIdentity.h) into *identity, when not null, once the file is open and
 * before its first byte is read; a failed fstat fails the open (ERR_OPEN,
 * reported). */
int openReadOnlyIdentified(const char* path, HolapFileHeader** record, FileIdentity* identity);

/* Succeeds when the file (`fileSize` bytes long) holds a whole header page
 * whose fields keep the limits that every writer keeps; otherwise ERR_FAIL
 * with the first limit broken. A file that fails this is no cube file at
 * all (a text, a CSV, an empty file), not a damaged one. */
Status checkHeaderFields(const HolapFileHeader& header, int64_t fileSize);

/* Succeeds when a stored header keeps the limits the queries rely on:
 * checkHeaderFields, then a file long enough for its page index; otherwise
 * ERR_FAIL with the limit it breaks. */
Status checkHeader(const HolapFileHeader& header, int64_t fileSize);

/* "not a holap cube file (REASON)": how a file whose header fails
 * checkHeaderFields is named, REASON the fault. */
std::string notACubeFile(const std::string& reason);

}  // namespace holap
#endif

#endif
