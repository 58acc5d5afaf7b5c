/* Worker threads kept from one box query to the next: starting a thread
 * costs tens of microseconds on a busy machine, about what a box of a
 * million cells takes to sum, so a query wakes threads that wait instead.
 * One query at a time has them; a query that finds them busy (another
 * thread's query), or a forked process, starts threads of its own. */
#ifndef HOLAP_WORKERS_H
#define HOLAP_WORKERS_H

#include <functional>

#include "util/holapStatus.h"

namespace holap {

/* Runs work(0) .. work(count - 1) at once, work(0) on the calling thread,
 * and returns when every one has returned. An exception thrown by any of
 * them is thrown again here once all have ended, but for std::system_error:
 * that, and a thread that cannot be started, give the failed system call
 * "cannot start a worker thread" (ERR_FAIL) once the threads that did
 * start have ended. */
Status runOnWorkers(int count, const std::function<void(int)>& work);

/* The same for work that the calls share out among themselves, each taking
 * pieces from a common store until none is left: work(0) runs on the calling
 * thread, and a kept worker that has not begun its call once work(0) has
 * returned does not begin it (on a busy machine a worker may wake long after
 * the work is done). Returns when every call that began has returned. */
Status runSharedWork(int count, const std::function<void(int)>& work);

}  // namespace holap

#endif
