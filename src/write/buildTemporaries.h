/* Temporary files that builds leave behind when they are killed outright.
 *
 * A cube is written under a temporary name beside its own,
 * ".NAME.tmp-PID-N-X", and renamed into place when it is complete; runs that
 * a build spills where nameless files cannot be made are named
 * ".holap-build-PID-N.spill" for a moment. The process id in each name says
 * whose the file is: once that process is gone, the file is stale.
 */
#ifndef HOLAP_BUILD_TEMPORARIES_H
#define HOLAP_BUILD_TEMPORARIES_H

#include <string>

namespace holap {

/* The process id in a temporary file name of the writer's or a build's
 * naming, or 0 when `name` is of neither. */
long temporaryOwner(const std::string& name);

/* Removes the regular files of `folder` whose names are of that naming and
 * whose process is no longer running. Returns how many were removed. */
int removeStaleTemporaries(const std::string& folder);

}  // namespace holap

#endif
