/* One cube file opened on the fast read path for Python: its shape, copied
 * at opening so that it outlives close(), and the open cube, shared by
 * readers that run without the GIL and taken away by close(). */
#ifndef HOLAP_PYTHON_CUBE_HANDLE_H
#define HOLAP_PYTHON_CUBE_HANDLE_H

#include <stdint.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "holapFastRead.h"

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

  /* Waits for the readers running on it, then closes; closing twice is fine. */
  void close();
  bool closed() const;

  const std::string& path() const { return path_; }
  const std::vector<int32_t>& shape() const { return shape_; }
  const std::vector<int32_t>& chunks() const { return chunks_; }
  int32_t cellSize() const { return cellSize_; }
  int ndim() const { return static_cast<int>(shape_.size()); }

  /* Bytes of one cell in the arrays handed to Python: 3-byte cells widen to
   * 4 (uint32), every other size stays. */
  int32_t itemSize() const { return cellSize_ == 3 ? 4 : cellSize_; }

  /* Throws a kCoordinate error unless `box` has one low..high range per
   * dimension inside the cube. */
  void checkBox(const Box& box) const;

  /* Runs read(cube) with the cube held open; throws kFile after close().
   * A file fault thrown by `read` gets the file's name in front. */
  template <typename Read>
  auto withCube(Read&& read) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!cube_) throw BindingError(ErrorKind::kFile, path_ + ": the cube is closed", 0, path_);
    try {
      return read(static_cast<const HolapCube*>(cube_));
    } catch (const BindingError& error) {
      if (error.kind() != ErrorKind::kFile) throw;
      throw BindingError(ErrorKind::kFile, path_ + ": " + error.message(), error.errorNumber(), path_);
    }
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
};

}  // namespace holap_python

#endif
