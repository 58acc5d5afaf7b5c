/* holap: HOLAP cubes kept in ".holap" files of 4096-byte pages.
 *
 * The C interface of the library, for C and C++ programs and language
 * bindings alike:
 *
 *   #include <holap/holap.h>
 *
 *   HolapCube* cube;
 *   if (holapCubeOpen("sales.holap", &cube) == HOLAP_STATUS_OK) {
 *     int32_t at[2] = {3, 4};
 *     int32_t value = 0;
 *     holapCubeGetCell(cube, at, &value);
 *     holapCubeClose(cube);
 *   }
 *
 * Every fallible call returns a status of holap/status.h and has reported
 * a failure by then, once; holap/report.h says where reports go, and
 * holapLastError gives the message of the thread's last failed call. */
#ifndef HOLAP_PUBLIC_HOLAP_H
#define HOLAP_PUBLIC_HOLAP_H

#include "holap/box.h"
#include "holap/check.h"
#include "holap/cube.h"
#include "holap/report.h"
#include "holap/schema.h"
#include "holap/status.h"
#include "holap/version.h"
#include "holap/writer.h"

#endif
