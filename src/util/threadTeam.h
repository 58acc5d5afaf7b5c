/* A team of threads that take their work from one shared source (blocks of
 * input, say), while the calling thread reports progress now and then. */
#ifndef HOLAP_THREAD_TEAM_H
#define HOLAP_THREAD_TEAM_H

#include <chrono>
#include <functional>

namespace holap {

// Runs work(t) for t = 0 .. threads - 1, each on a thread of its own, and
// calls tick() on the calling thread every `interval` until they are all
// done, then once more. The members share one source of work, so where no
// more threads can be had those already running do the rest; where none
// can, the calling thread runs work(0) alone.
void runThreadTeam(int threads, const std::function<void(int)>& work, std::chrono::milliseconds interval,
                   const std::function<void()>& tick);

}  // namespace holap

#endif
