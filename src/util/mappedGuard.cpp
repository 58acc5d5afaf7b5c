#include "util/mappedGuard.h"

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

// The handler reads only lock-free atomics and memory that is never freed:
// the registry is a list of blocks of slots that only grows, and a slot is
// reused, never released.
struct HolapMappingGuard {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> length{0};  // 0 while the slot holds no mapping
  std::atomic<unsigned long long> faults{0};
  std::atomic<bool> taken{false};
};

namespace {

constexpr int kSlotsPerBlock = 64;

struct SlotBlock {
  HolapMappingGuard slots[kSlotsPerBlock];
  std::atomic<SlotBlock*> next{nullptr};
};

SlotBlock firstBlock;
std::atomic<unsigned long long> allFaults{0};
size_t pageBytes = 0;

// The actions the guard's handler replaced, the one in force at
// previousAt. Each time the guard is put back over another handler, that
// handler takes the next place, so that a handler running on another
// thread never reads an action half written; past the last place the last
// one is written over.
constexpr int kPreviousActions = 16;
struct sigaction previousActions[kPreviousActions];
std::atomic<int> previousAt{-1};
std::mutex installMutex;
// Signals being handed on: a SIGBUS that comes back while the earlier
// handler runs (it re-raises after putting back the action it replaced,
// as Python's faulthandler does) takes the default action, so that two
// handlers never hand a signal to each other for ever.
std::atomic<int> handingOn{0};

void onBusError(int signal, siginfo_t* info, void* context);

bool isGuardAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onBusError;
}

void takeDefaultAction(int signal, const siginfo_t* info) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  // A fault comes again when the handler returns and the read runs again;
  // a signal that was sent must be sent again (SA_NODEFER: at once).
  if (info->si_code <= 0) raise(signal);
}

// The address of the last fault handed on. A handler that returned from a
// fault without mending it meets the same fault again at once; the second
// time takes the default action rather than hand it on for ever (Python's
// faulthandler, disabled, returns at once, and would).
std::atomic<uintptr_t> lastHandedOn{0};

// Hands the signal on as if the guard were not there.
void passOn(int signal, siginfo_t* info, void* context) {
  int at = previousAt.load();
  bool again = info->si_code > 0 && lastHandedOn.exchange(reinterpret_cast<uintptr_t>(info->si_addr)) ==
                                        reinterpret_cast<uintptr_t>(info->si_addr);
  if (at >= 0 && handingOn.load() == 0 && !again) {
    const struct sigaction& previous = previousActions[at];
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction) {
        handingOn.fetch_add(1);
        previous.sa_sigaction(signal, info, context);
        handingOn.fetch_sub(1);
        return;
      }
    } else if (previous.sa_handler == SIG_IGN && info->si_code <= 0) {
      return;  // a SIGBUS sent to a process that ignores it
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      handingOn.fetch_add(1);
      previous.sa_handler(signal);
      handingOn.fetch_sub(1);
      return;
    }
  }
  // The default action (an ignored SIGBUS would fault again for ever).
  takeDefaultAction(signal, info);
}

// The registered mapping holding `address`, or null.
HolapMappingGuard* mappingHolding(uintptr_t address) {
  for (SlotBlock* block = &firstBlock; block; block = block->next.load()) {
    for (HolapMappingGuard& slot : block->slots) {
      uintptr_t length = slot.length.load();
      if (length == 0) continue;
      uintptr_t start = slot.start.load();
      // Read again: a slot taken anew meanwhile is not trusted.
      if (address - start < length && slot.length.load() == length) return &slot;
    }
  }
  return nullptr;
}

void onBusError(int signal, siginfo_t* info, void* context) {
  if (info->si_code == BUS_ADRERR && pageBytes) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (HolapMappingGuard* mapping = mappingHolding(address)) {
      void* page = reinterpret_cast<void*>(address - address % pageBytes);
      void* zeros = mmap(page, pageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        mapping->faults.fetch_add(1);
        allFaults.fetch_add(1);
        return;
      }
    }
  }
  passOn(signal, info, context);
}

// Puts the guard's handler in force unless it is; false when sigaction fails.
bool install() {
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) != 0) return false;
  if (isGuardAction(now)) return true;
  std::lock_guard<std::mutex> lock(installMutex);
  if (sigaction(SIGBUS, nullptr, &now) != 0) return false;
  if (isGuardAction(now)) return true;
  if (!pageBytes) {
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return false;
    pageBytes = static_cast<size_t>(pageSize);
  }
  int at = previousAt.load();
  int next = at + 1 < kPreviousActions ? at + 1 : at;
  previousActions[next] = now;
  previousAt.store(next);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, nullptr) == 0;
}

HolapMappingGuard* takeSlot() {
  SlotBlock* block = &firstBlock;
  for (;;) {
    for (HolapMappingGuard& slot : block->slots) {
      bool expected = false;
      if (!slot.taken.load() && slot.taken.compare_exchange_strong(expected, true)) return &slot;
    }
    SlotBlock* next = block->next.load();
    if (!next) {
      SlotBlock* grown = new (std::nothrow) SlotBlock();
      if (!grown) return nullptr;
      if (block->next.compare_exchange_strong(next, grown))
        next = grown;
      else
        delete grown;  // another thread grew the list first: take from its block
    }
    block = next;
  }
}

}  // namespace

int holapGuardInstall(void) { return install() ? STATUS_OK : ERR_FAIL; }

HolapMappingGuard* holapGuardMapping(const void* start, size_t length) {
  if (!start || length == 0) return nullptr;
  if (!install()) {
    printusrerr("holapGuardMapping: cannot install the SIGBUS handler");
    return nullptr;
  }
  HolapMappingGuard* slot = takeSlot();
  if (!slot) return nullptr;
  slot->faults.store(0);
  slot->start.store(reinterpret_cast<uintptr_t>(start));
  slot->length.store(length);
  return slot;
}

void holapGuardRelease(HolapMappingGuard* mapping) {
  if (!mapping) return;
  mapping->length.store(0);
  mapping->start.store(0);
  mapping->taken.store(false);
}

int holapGuardedCall(const HolapMappingGuard* mapping, int (*call)(void* context), void* context, int* callStatus) {
  if (!mapping) return ERR_FAIL;
  if (mapping->faults.load() != 0) {
    if (callStatus) *callStatus = ERR_READ;
    return ERR_READ;
  }
  int status = call(context);
  if (callStatus) *callStatus = status;
  return mapping->faults.load() != 0 ? ERR_READ : STATUS_OK;
}

unsigned long long holapGuardFaultCount(const HolapMappingGuard* mapping) {
  return mapping ? mapping->faults.load() : allFaults.load();
}
