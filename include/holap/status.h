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

/* Arguments: every call checks the pointers and counts it is given before
 * it uses them. A null pointer where the call's header does not allow one,
 * or a count or capacity below zero, is HOLAP_ERR_FAIL, with one report
 * that names the argument as the header does, such as
 * "holapCubeGetCells: coordinates is null" or
 * "holapCubeGetCells: count is -1; it must be 0 or more". Where a count is
 * 0 the arrays it counts may be null. A call never lets a C++ exception
 * out: memory that ran out inside is HOLAP_ERR_NOMEM ("out of memory"),
 * anything else thrown inside, a callback's own exception included,
 * HOLAP_ERR_FAIL ("unexpected failure: WHAT"). */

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
