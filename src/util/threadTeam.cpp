/*
 * Starts the members, each of which adds itself to a shared count when its work returns, while the
 * calling thread waits on that count and ticks at each timeout.
 */
#include "util/threadTeam.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace holap {

void runThreadTeam(int threads, const std::function<void(int)>& work, std::chrono::milliseconds interval,
                   const std::function<void()>& tick) {
  std::vector<std::thread> running;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int done = 0;
  for (int t = 0; t < threads; t++) {
    auto member = [&, t] {
      work(t);
      std::lock_guard<std::mutex> lock(doneMutex);
      done++;
      doneChanged.notify_all();
    };
    try {
      running.emplace_back(member);
    } catch (const std::system_error&) {
      // Must come before the lock below, since member takes doneMutex itself.
      if (t == 0) member();
      std::lock_guard<std::mutex> lock(doneMutex);
      // Counts the members never started, or the wait would not end: of 4, failing at t = 2 adds
      // 2.
      done += threads - t - (t == 0 ? 1 : 0);
      break;
    }
  }
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    while (!doneChanged.wait_for(lock, interval, [&] { return done == threads; })) {
      // Released so that members can count themselves done during tick.
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  for (std::thread& thread : running) thread.join();
  tick();
}

}  // namespace holap
