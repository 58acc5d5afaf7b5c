/* The schema of an open cube: the names its reads by name go through.
 *
 * The trailer after the cube's pages is decoded once, when the cube opens.
 * A damaged trailer does not stop the open: the cube still answers by
 * integer coordinates as any reader of the format would, but every read by
 * name fails with the damage's status, since names that lie would give
 * wrong answers. */
#ifndef HOLAP_READ_CUBE_NAMES_H
#define HOLAP_READ_CUBE_NAMES_H

#include <holap/cube.h>

#include "format/cubeSchema.h"
#include "util/holapStatus.h"

namespace holap {

/* The cube's schema in *schema (owned by the cube, valid until it closes):
 * the stored one, or defaultSchema() of the cube's shape when the file has
 * none (*stored false then). A damaged trailer gives its kFail status, and
 * *schema is then null. Either output pointer may be null. */
Status cubeSchema(const HolapCube* cube, const Schema** schema, bool* stored);

}  // namespace holap

#endif
