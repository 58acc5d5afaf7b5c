/* Status codes: every fallible call of the library returns one of these.
 * Zero is success; a failure is negative and has been reported (see
 * holap/report.h) by the time the call returns. */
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

#ifdef __cplusplus
}
#endif

#endif
