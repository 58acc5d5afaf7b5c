/* Reads of a mapped file that survive the file changing under them.
 *
 * The fast read path (holapCubeOpen) and the build's input map their files
 * into memory. When another process truncates such a file, or copies
 * another file over it, a read of a page past the file's new end raises
 * SIGBUS, whose default action ends the process. The guard turns that into
 * a status of the read that met it, and of no other:
 *
 *   - Each mapping to be guarded is registered (holapGuardMapping) for as
 *     long as it is mapped, and its reads run through holapGuardedCall
 *     with its registration. The cube's entry points of include/holap do
 *     that for their own mapping, holapCubeOpen's pass included.
 *   - A SIGBUS for a missing page (BUS_ADRERR) inside a registered mapping
 *     maps a page of zeros over the faulting page and is charged to that
 *     mapping, so the read goes on and the call runs to its end, its
 *     destructors and frees included, whichever thread met it (a call may
 *     spread its work over threads). Every guarded call of that mapping then
 *     fails with ERR_READ, the one that met the fault and every later one:
 *     the mapping reads zeros where pages were lost, and a later call could
 *     not tell. The calls of the other mappings go on as before.
 *   - Any other SIGBUS (a fault outside every registered mapping, or one
 *     sent by kill) goes to the handler that was there before the guard's,
 *     or takes the default action: a real crash stays a crash.
 *   - A file replaced in place at the same length raises no signal; the
 *     library's queries find it out by the file's identity, checked at the
 *     end of each (holap::checkUnchanged, fileIdentity.h).
 *
 * How the guard coexists with a program's own SIGBUS handler is stated in
 * include/holap/guard.h (holapGuardInstall). */
#ifndef HOLAP_MAPPED_GUARD_H
#define HOLAP_MAPPED_GUARD_H

#include <stddef.h>

#include <holap/guard.h>

#include "util/utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One registered mapping. */
typedef struct HolapMappingGuard HolapMappingGuard;

/* Registers the mapping of `length` bytes at `start` with the guard,
 * installing the guard's handler when it is not installed yet. Null when
 * the guard cannot be had (its handler cannot be installed, or no memory):
 * the mapping's reads are then not guarded. */
HolapMappingGuard* holapGuardMapping(const void* start, size_t length);

/* Ends the registration; call before unmapping. Null does nothing. */
void holapGuardRelease(HolapMappingGuard* mapping);

/* Runs call(context) as a read of `mapping` and puts its result in
 * *callStatus (when not null). Returns STATUS_OK when no page of the
 * mapping has gone missing, ERR_READ when one did, during the call or
 * before it (a call on a mapping already found changed is not made, and its
 * *callStatus is ERR_READ), and ERR_FAIL for a null mapping (no guard to be
 * had; the call is not made). */
int holapGuardedCall(const HolapMappingGuard* mapping, int (*call)(void* context), void* context, int* callStatus);

/* Mapped pages found missing: of `mapping`, or (null) of every mapping
 * since the process began. */
unsigned long long holapGuardFaultCount(const HolapMappingGuard* mapping);

#ifdef __cplusplus
}

namespace holap {

/* holapGuardedCall with any callable returning an int status. */
template <typename Call>
int guardedCall(const HolapMappingGuard* mapping, Call& call, int* callStatus) {
  auto run = [](void* context) { return (*static_cast<Call*>(context))(); };
  return holapGuardedCall(mapping, run, &call, callStatus);
}

}  // namespace holap

#endif

#endif
