// What every exported function does at the boundary before and after its
// work: it checks the caller's pointers and counts, naming the argument
// that is wrong, and it turns whatever the C++ beneath throws into a status
// and one report, so that no exception ever reaches a C caller.
#ifndef HOLAP_API_ENTRY_GUARD_H
#define HOLAP_API_ENTRY_GUARD_H

#include <errno.h>
#include <stdint.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "util/holapStatus.h"
#include "util/utils.h"

namespace holap {

// One pointer argument of an entry point, by the name its header gives it.
struct PointerArgument {
  const char* name;
  const void* pointer;
};

// The first of `arguments` that is null, as "NAME is null"; OK when none is.
inline Status requirePointers(std::initializer_list<PointerArgument> arguments) {
  for (const PointerArgument& argument : arguments)
    if (!argument.pointer) return Status::failure(ERR_FAIL, std::string(argument.name) + " is null");
  return Status{};
}

// A count or capacity below zero, as "NAME is VALUE; it must be 0 or more".
inline Status requireNotNegative(const char* name, int64_t value) {
  if (value >= 0) return Status{};
  return Status::failure(ERR_FAIL,
                         formatMessage("%s is %lld; it must be 0 or more", name, static_cast<long long>(value)));
}

// The exception being handled, as the status of the entry point `reports`
// belongs to: memory that ran out is HOLAP_ERR_NOMEM, anything else
// HOLAP_ERR_FAIL with what it said. Called only inside a catch handler.
inline int finishThrown(EntryReports& reports) noexcept {
  try {
    Status status;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      status = Status::systemCall(ERR_NOMEM, "out of memory");
    } catch (const std::exception& thrown) {
      status = Status::failure(ERR_FAIL, std::string("unexpected failure: ") + thrown.what());
    } catch (...) {
      status = Status::failure(ERR_FAIL, "unexpected failure");
    }
    return reports.finish(status);
  } catch (...) {
    // Not even the words could be had: the code alone, which finish words
    // from its own table.
    return reports.finish(ERR_NOMEM);
  }
}

// Runs `work`, which gives a Status, as the entry point `operation`: its
// failure reported once and kept as the thread's last error, an exception
// turned into a status (finishThrown).
template <typename Work>
int runEntry(const char* operation, Work&& work) noexcept {
  EntryReports reports(operation);
  try {
    return reports.finish(std::forward<Work>(work)());
  } catch (...) {
    return finishThrown(reports);
  }
}

}  // namespace holap

#endif
