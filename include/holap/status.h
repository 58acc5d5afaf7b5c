/* Status codes: every fallible call of the library returns one of these.
 * Zero is success; a failure is negative and has been reported, once (see
 * holap/report.h), by the time the call returns; holapLastError gives the
 * report's message. */
#ifndef HOLAP_PUBLIC_STATUS_H
#define HOLAP_PUBLIC_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

#define HOLAP_STATUS_OK 0
#define HOLAP_ERR_DIM_RANGE (-1) /* a coordinate or a box lies outside the cube */
#define HOLAP_ERR_OPEN (-2)      /* a file could not be opened or created */
#define HOLAP_ERR_NOMEM (-4)     /* memory ran out */
#define HOLAP_ERR_SEEK (-5)      /* positioning in a file failed */
#define HOLAP_ERR_READ (-6)      /* reading a file failed */
#define HOLAP_ERR_FAIL (-999)    /* anything else: bad input, a broken file, a failed step */

/* A short English description of `status`, such as "a file could not be
 * opened"; never null, also for codes it does not know. */
const char* holapStatusText(int status);

/* The message of the last call of the library that failed on the calling
 * thread: the text of the one report that the call made (see
 * holap/report.h) as a person reads it, without the name of the library's
 * function that made it, and for a failed system call followed by the
 * description of its errno, such as
 * "cubes/a.holap: cannot open: No such file or directory".
 *
 * Never null: "" on a thread where no call has failed yet. A call that
 * succeeds leaves the message unchanged, so look at it only after a status
 * that says a call failed. Each thread has its own: a failure on one thread
 * never shows on another. The string belongs to the library and stays valid
 * until the next call that fails on the same thread, or the thread's end. */
const char* holapLastError(void);

#ifdef __cplusplus
}
#endif

#endif
