/* Reads of a mapped cube file that survive the file changing under them.
 *
 * The fast read path (holapCubeOpen) maps the cube file into memory. When
 * another process truncates the file, or copies another file over it, a
 * read of a page past the file's new end raises SIGBUS, whose default
 * action ends the process. The rule for library callers:
 *
 *   - holapCubeOpen guards its own reads of the mapping: a file that
 *     shrinks while it is opened fails the open with ERR_READ and "FILE
 *     changed while it was being read", and installs the guard's handler.
 *   - A caller that knows no one changes an open cube needs nothing.
 *   - A caller that cannot be sure runs every call that reads the mapping
 *     (holapCubeGetCell, holapCubeGetCells, the box queries) through
 *     holapGuardedCall. A result of ERR_READ means the file changed during
 *     the call: whatever the call returned or wrote is worthless, and the
 *     cube should be closed (its mapping now reads zeros where pages were
 *     lost, so later calls could not tell).
 *   - A file replaced in place at the same length raises no signal; the
 *     library's queries find it out by the file's identity, checked at the
 *     end of each (holap::checkUnchanged, fileIdentity.h).
 *
 * How it works: the first guarded call installs a SIGBUS handler for the
 * process (SA_SIGINFO), keeping the handler it replaces. While at least one
 * guarded call runs, a SIGBUS for a missing page of a mapping (BUS_ADRERR)
 * maps a page of zeros over the faulting page and is counted, so the read
 * goes on and the call runs to its end, its destructors and frees included.
 * Any other SIGBUS, and every SIGBUS while no guarded call runs, goes to the
 * handler that was there before, or takes the default action. A fault
 * counts for every guarded call running at that moment, in any thread (a
 * call may spread its work over threads), so a guarded call may report a
 * change that another thread's call met. A program that installs its own
 * SIGBUS handler after the first guarded call takes the signal away from
 * the guard. */
#ifndef HOLAP_MAPPED_GUARD_H
#define HOLAP_MAPPED_GUARD_H

#include "util/utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs call(context) under the guard and puts its result in *callStatus
 * (when not null). Returns STATUS_OK when no mapped page went missing
 * during the call, ERR_READ when one did (the file changed), and ERR_FAIL
 * when the guard cannot be installed (the call is not made). */
int holapGuardedCall(int (*call)(void* context), void* context, int* callStatus);

/* Mapped pages found missing under guarded calls since the process began. */
unsigned long long holapGuardFaultCount(void);

#ifdef __cplusplus
}

namespace holap {

/* holapGuardedCall with any callable returning an int status. */
template <typename Call>
int guardedCall(Call& call, int* callStatus) {
  auto run = [](void* context) { return (*static_cast<Call*>(context))(); };
  return holapGuardedCall(run, &call, callStatus);
}

}  // namespace holap

#endif

#endif
