// The kept worker threads of the box queries: every call of a job runs, or,
// for work that the calls share out, what began ends and nothing is lost.
#include "read/holapWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

TEST(HolapWorkersTest, EveryCallOfAJobRunsEvenWhenTheFirstReturnsAtOnce) {
  for (int count : {1, 2, 5, 16}) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    holap::runOnWorkers(count, [&](int i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      runs[i]++;
    });
    for (int i = 0; i < count; i++) EXPECT_EQ(runs[i].load(), 1) << "count " << count << ", call " << i;
  }
}

// Items taken from a common counter: each is summed once whatever number of
// calls began, the first on the calling thread.
TEST(HolapWorkersTest, SharedWorkTakesEveryPieceOnceWhateverCallsBegin) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 20; round++) {
    for (int count : {1, 2, 3, 8, 16}) {
      std::atomic<int64_t> next{0}, sum{0};
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      bool firstOnCaller = false;
      holap::runSharedWork(count, [&](int i) {
        runs[i]++;
        if (i == 0) firstOnCaller = std::this_thread::get_id() == caller;
        for (int64_t item; (item = next.fetch_add(1)) < 10000;) sum += item;
      });
      EXPECT_EQ(sum.load(), int64_t{10000} * 9999 / 2) << "count " << count;
      EXPECT_TRUE(firstOnCaller);
      EXPECT_EQ(runs[0].load(), 1);
      for (int i = 1; i < count; i++) EXPECT_LE(runs[i].load(), 1) << "count " << count << ", call " << i;
    }
  }
}

// While the first call runs, the others begin: a first call that waits for
// them sees every one.
TEST(HolapWorkersTest, SharedWorkBeginsTheOtherCallsWhileTheFirstRuns) {
  const int count = 6;
  std::atomic<int> begun{0};
  holap::runSharedWork(count, [&](int i) {
    if (i > 0) {
      begun++;
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (begun.load() < count - 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  EXPECT_EQ(begun.load(), count - 1);
  // The pool serves the next job, of either kind, as before.
  std::atomic<int> calls{0};
  holap::runOnWorkers(count, [&](int) { calls++; });
  EXPECT_EQ(calls.load(), count);
}

TEST(HolapWorkersTest, SharedWorkThrowsAgainWhatACallThrew) {
  auto throwFirst = [](int i) {
    if (i == 0) throw std::runtime_error("first");
  };
  EXPECT_THROW(holap::runSharedWork(4, throwFirst), std::runtime_error);
  std::atomic<int> calls{0};
  holap::runOnWorkers(4, [&](int) { calls++; });
  EXPECT_EQ(calls.load(), 4);
}

// A thread's own failure, on any call and with or without the pool (one
// call runs on the caller alone), is the run's Status, not an exception.
TEST(HolapWorkersTest, AThreadFailureIsTheRunsStatus) {
  for (int count : {1, 4}) {
    for (int failing : {0, count - 1}) {
      SCOPED_TRACE(testing::Message() << count << " calls, call " << failing << " failing");
      auto work = [&](int i) {
        if (i == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
      holap::Status ran = holap::runOnWorkers(count, work);  // every call runs
      EXPECT_EQ(ran.code, ERR_FAIL);
      EXPECT_EQ(ran.message, "cannot start a worker thread");
      EXPECT_TRUE(ran.systemError);
      EXPECT_TRUE(holap::runSharedWork(count, [](int) {}).ok());  // the next run goes on
    }
  }
}

}  // namespace
