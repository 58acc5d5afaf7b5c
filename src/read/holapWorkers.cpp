#include "read/holapWorkers.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace holap {

namespace {

// Runs one piece of work, keeping the first exception for the caller.
void runPiece(const std::function<void(int)>& work, int index, std::mutex& mutex, std::exception_ptr& failure) {
  try {
    work(index);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = std::current_exception();
  }
}

// Threads 1 .. size(): thread i runs work(i) of each job that wants it.
class WorkerPool {
 public:
  std::mutex callers;  // held by the one query that has the pool
  const pid_t owner = getpid();

  // `shared`: the calls share the work out among themselves, and those
  // that have not started once work(0) has returned are left out.
  Status run(int count, const std::function<void(int)>& work, bool shared) {
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A thread that cannot be started throws std::system_error before any
      // work has run; the threads started wait for the next job.
      while (static_cast<int>(threads_.size()) < count - 1) {
        int index = static_cast<int>(threads_.size()) + 1;
        threads_.emplace_back([this, index] { serve(index); });
        threads_.back().detach();  // the pool lives as long as the process
      }
      job_ = &work;
      failure_ = &failure;
      wanted_ = count;
      started_ = 0;
      finished_ = 0;
      closed_ = false;
      generation_++;
    }
    wake_.notify_all();
    runPiece(work, 0, mutex_, failure);
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = shared;
    done_.wait(lock, [&] { return finished_ == (closed_ ? started_ : wanted_ - 1); });
    job_ = nullptr;
    if (failure) std::rethrow_exception(failure);
    return Status{};
  }

 private:
  void serve(int index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= wanted_ || closed_) continue;
      started_++;
      const std::function<void(int)>* work = job_;
      std::exception_ptr* failure = failure_;
      lock.unlock();
      runPiece(*work, index, mutex_, *failure);
      lock.lock();
      finished_++;
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  uint64_t generation_ = 0;
  int wanted_ = 0;
  int started_ = 0;
  int finished_ = 0;
  bool closed_ = false;  // no more calls of the job start
  const std::function<void(int)>* job_ = nullptr;
  std::exception_ptr* failure_ = nullptr;
};

// Threads of the call's own, for when the pool is taken.
Status runOnOwnThreads(int count, const std::function<void(int)>& work) {
  std::mutex mutex;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  try {
    for (int i = 1; i < count; i++) threads.emplace_back([&, i] { runPiece(work, i, mutex, failure); });
  } catch (...) {
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  runPiece(work, 0, mutex, failure);
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
  return Status{};
}

Status runOnPool(int count, const std::function<void(int)>& work, bool shared) {
  if (count <= 1) {
    work(0);
    return Status{};
  }
  // Never destroyed: its threads wait until the process ends.
  static WorkerPool* pool = new WorkerPool;
  std::unique_lock<std::mutex> mine(pool->callers, std::try_to_lock);
  if (mine.owns_lock() && pool->owner == getpid()) return pool->run(count, work, shared);
  return runOnOwnThreads(count, work);
}

// The threads' own failures (std::system_error: a thread that cannot be
// started, a lock that cannot be taken) become the one Status of the run.
Status runGuarded(int count, const std::function<void(int)>& work, bool shared) {
  try {
    return runOnPool(count, work, shared);
  } catch (const std::system_error&) {
    return Status::systemCall(ERR_FAIL, "cannot start a worker thread");
  }
}

}  // namespace

Status runOnWorkers(int count, const std::function<void(int)>& work) { return runGuarded(count, work, false); }

Status runSharedWork(int count, const std::function<void(int)>& work) { return runGuarded(count, work, true); }

}  // namespace holap
