/* One cube file opened on the fast read path for Python: its shape, copied
 * at opening so that it outlives close(), and the open cube, shared by
 * readers that run without the GIL and taken away by close().
 *
 * The cube is mapped, so another process may truncate or replace the file
 * under a read. Every read runs under the library's SIGBUS guard, put back
 * in force first when another handler took SIGBUS meanwhile, and ends with
 * the library's check of the file's identity taken at the open
 * (holap::checkUnchanged): a file that changed fails the read with "FILE
 * changed while it was being read", and every later read of the handle too,
 * since the mapping no longer shows what was opened. */
#ifndef HOLAP_PYTHON_CUBE_HANDLE_H
#define HOLAP_PYTHON_CUBE_HANDLE_H

#include <stdint.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "errors.h"
#include "read/readApi.h"
#include "util/utilApi.h"

namespace holap_python {

/* An inclusive box, low[d]..high[d] in every dimension. */
struct Box {
  std::vector<int32_t> low;
  std::vector<int32_t> high;
};

class CubeHandle {
 public:
  /* Opens `path`; throws BindingError (kFile) with the library's reports. */
  explicit CubeHandle(std::string path);
  ~CubeHandle();
  CubeHandle(const CubeHandle&) = delete;
  CubeHandle& operator=(const CubeHandle&) = delete;

  /* Closes, once the reads already running on it are done; a read that
   * starts after close() began fails at once as closed, so that readers
   * that keep coming cannot hold it off. Closing twice is fine. */
  void close();
  /* The first step of close(): reads that start from now on fail as closed. */
  void refuseReads() { closing_ = true; }
  bool closed() const;

  const std::string& path() const { return path_; }
  const std::vector<int32_t>& shape() const { return shape_; }
  const std::vector<int32_t>& chunks() const { return chunks_; }
  int32_t cellSize() const { return cellSize_; }
  /* The file's identity taken at the open, as os.stat gives its fields:
   * (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns); kFile when closed. */
  using Identity = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;
  Identity identity() const;
  int ndim() const { return static_cast<int>(shape_.size()); }

  /* Bytes of one cell in the arrays handed to Python: 3-byte cells widen to
   * 4 (uint32), every other size stays. */
  int32_t itemSize() const { return cellSize_ == 3 ? 4 : cellSize_; }

  /* Throws a kCoordinate error unless `box` has one low..high range per
   * dimension inside the cube. */
  void checkBox(const Box& box) const;

  /* Runs read(cube) with the cube held open, under the SIGBUS guard;
   * throws kFile after close() and when the file changed (during this read
   * or an earlier one). A file fault thrown by `read` gets the file's name
   * in front. */
  template <typename Read>
  auto withCube(Read&& read) const {
    if (closing_) failClosed();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!cube_) failClosed();
    if (changed_) failChanged();
    std::optional<decltype(read(static_cast<const HolapCube*>(cube_)))> result;
    std::exception_ptr failure;
    // Exceptions stay on this side of the guard, so that it always sees the
    // call end.
    auto call = [&]() -> int {
      try {
        result.emplace(read(static_cast<const HolapCube*>(cube_)));
        return STATUS_OK;
      } catch (...) {
        failure = std::current_exception();
        return ERR_FAIL;
      }
    };
    int status = STATUS_OK;
    // Put back over any SIGBUS handler installed since the last read
    // (Python's faulthandler.enable() among them), which chains to it.
    holapGuardInstall();
    int guard = holap::guardedCall(holap::cubeGuard(cube_), call, &status);
    if (guard == ERR_FAIL) call();  // no guard to be had: read as the library does unguarded
    if (guard == ERR_READ || fileChanged()) {
      changed_ = true;
      failChanged();
    }
    if (failure) rethrowNamed(failure);
    return std::move(*result);
  }
  /* Serializes the walks that read through the file's shared descriptor. */
  std::mutex& descriptorMutex() const { return descriptorMutex_; }

 private:
  std::string path_;
  std::vector<int32_t> shape_;
  std::vector<int32_t> chunks_;
  int32_t cellSize_ = 0;
  mutable std::shared_mutex mutex_;
  mutable std::mutex descriptorMutex_;
  HolapCube* cube_ = nullptr;
  mutable std::atomic<bool> changed_{false};
  std::atomic<bool> closing_{false};  // close() has begun: no read starts any more

  // Whether the file is no longer the version opened.
  bool fileChanged() const;
  [[noreturn]] void failChanged() const;
  [[noreturn]] void failClosed() const;
  // Throws `failure` again, a kFile BindingError with the file's name in front.
  [[noreturn]] void rethrowNamed(std::exception_ptr failure) const;
};

}  // namespace holap_python

#endif
