/* Work shared among threads, each thread's failure kept for the caller. */
#ifndef HOLAP_PYTHON_THREADS_H
#define HOLAP_PYTHON_THREADS_H

#include <new>
#include <thread>
#include <vector>

#include "errors.h"

namespace holap_python {

/* Runs work(i) for i in 0..count-1, each on its own thread (i = 0 on the
 * calling one). A BindingError thrown by any of them is thrown again here
 * once all are done, the one of the lowest i. Reports made on a worker
 * thread stay in its own capture, so each error carries its own. */
template <typename Work>
void runOnThreads(int count, Work&& work) {
  std::vector<BindingError> errors(static_cast<size_t>(count), BindingError(ErrorKind::kGeneral, ""));
  std::vector<char> failed(static_cast<size_t>(count), 0);  // not vector<bool>: written by several threads
  auto guarded = [&](int i) {
    try {
      work(i);
    } catch (const BindingError& error) {
      errors[i] = error;
      failed[i] = 1;
    } catch (const std::bad_alloc&) {
      errors[i] = BindingError(ErrorKind::kGeneral, "out of memory");
      failed[i] = 1;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 1; i < count; i++) workers.emplace_back(guarded, i);
  guarded(0);
  for (std::thread& worker : workers) worker.join();
  for (int i = 0; i < count; i++)
    if (failed[i]) throw errors[i];
}

}  // namespace holap_python

#endif
