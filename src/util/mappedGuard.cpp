#include "util/mappedGuard.h"

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Only lock-free atomics are touched by the handler.
std::atomic<int> guardedCalls{0};
std::atomic<unsigned long long> faults{0};
struct sigaction previousAction;
size_t pageBytes = 0;
bool installed = false;

// Hands the signal on as if the guard were not there.
void passOn(int signal, siginfo_t* info, void* context) {
  if (previousAction.sa_flags & SA_SIGINFO) {
    if (previousAction.sa_sigaction) {
      previousAction.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
    return;
  }
  // The default action (an ignored SIGBUS would fault again for ever): on
  // return the read runs again and the signal ends the process.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

void onBusError(int signal, siginfo_t* info, void* context) {
  if (guardedCalls.load() > 0 && info->si_code == BUS_ADRERR) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    void* page = reinterpret_cast<void*>(address - address % pageBytes);
    void* zeros = mmap(page, pageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      faults.fetch_add(1);
      return;
    }
  }
  passOn(signal, info, context);
}

void install() {
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  pageBytes = static_cast<size_t>(pageSize);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  installed = sigaction(SIGBUS, &action, &previousAction) == 0;
}

// Counts a guarded call for its whole length, however it ends.
struct GuardedScope {
  GuardedScope() { guardedCalls.fetch_add(1); }
  ~GuardedScope() { guardedCalls.fetch_sub(1); }
};

}  // namespace

int holapGuardedCall(int (*call)(void* context), void* context, int* callStatus) {
  static std::once_flag once;
  std::call_once(once, install);
  if (!installed) {
    printusrerr("holapGuardedCall: cannot install the SIGBUS handler");
    return ERR_FAIL;
  }
  bool pageLost;
  int status;
  {
    GuardedScope scope;
    unsigned long long before = faults.load();
    status = call(context);
    pageLost = faults.load() != before;
  }
  if (callStatus) *callStatus = status;
  return pageLost ? ERR_READ : STATUS_OK;
}

unsigned long long holapGuardFaultCount(void) { return faults.load(); }
