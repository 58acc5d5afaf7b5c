/*
 * Opens a cube file, copies its shape out of the header, and keeps the open pointer usable until
 * close() takes it away. Readers share mutex_ while close() holds it alone, so the pointer is not
 * cleared under a running read. Box checks use only the copied shape and need neither the lock nor
 * an open cube.
 */
#include "cubeHandle.h"

namespace holap_python {

CubeHandle::CubeHandle(std::string path) : path_(std::move(path)) {
  // Opening reads the mapped data pages under the guard itself.
  holapGuardInstall();
  int status = holapCubeOpen(path_.c_str(), &cube_);
  if (status != STATUS_OK) failWithLastError(ErrorKind::kFile, path_, "cannot open the cube file");
  const HolapFileHeader& header = *holapCubeHeader(cube_);
  shape_.assign(header.dimensionSizes, header.dimensionSizes + header.numDimensions);
  chunks_.assign(header.chunkSizes, header.chunkSizes + header.numDimensions);
  cellSize_ = header.cellSize;
}

CubeHandle::~CubeHandle() { holapCubeClose(cube_); }

void CubeHandle::close() {
  // Reads check the flag before they take the lock: the lock favours its
  // readers, and would let new ones in ahead of close for as long as they
  // keep coming.
  refuseReads();
  // Waits for running reads to release their shared locks. A read that passed the flag check
  // earlier but locks after this finds cube_ null and fails as closed.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  int status = holapCubeClose(cube_);
  // Cleared before the status is looked at, so the handle counts as closed even when closing
  // reports an error.
  cube_ = nullptr;
  if (status != STATUS_OK) failWithLastError(ErrorKind::kFile, path_, "cannot close the cube file");
}

bool CubeHandle::closed() const {
  // Answers without the lock, which close() may be waiting for behind a long read.
  if (closing_) return true;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return cube_ == nullptr;
}

// Takes no lock itself: withCube() calls it with the shared lock already held, and one thread must
// not lock a std::shared_mutex twice.
bool CubeHandle::fileChanged() const { return !holap::checkUnchanged(cube_).ok(); }

CubeHandle::Identity CubeHandle::identity() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!cube_) throw BindingError(ErrorKind::kFile, path_ + ": the cube is closed", 0, path_);
  const holap::FileIdentity& file = holap::cubeIdentity(cube_);
  return {file.device, file.inode, file.size, file.modifiedNs, file.changedNs};
}

void CubeHandle::failChanged() const {
  throw BindingError(ErrorKind::kFile, path_ + " changed while it was being read", 0, path_);
}

void CubeHandle::failClosed() const { throw BindingError(ErrorKind::kFile, path_ + ": the cube is closed", 0, path_); }

void CubeHandle::rethrowNamed(std::exception_ptr failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const BindingError& error) {
    // Other kinds go on unchanged, as do exceptions that are not BindingErrors, which this handler
    // does not catch.
    if (error.kind() != ErrorKind::kFile) throw;
    throw BindingError(ErrorKind::kFile, path_ + ": " + error.message(), error.errorNumber(), path_);
  }
}

void CubeHandle::checkBox(const Box& box) const {
  const size_t n = shape_.size();
  if (box.low.size() != n || box.high.size() != n)
    throw BindingError(ErrorKind::kCoordinate,
                       formatMessage("the box has %zu ranges, the cube %zu dimensions", box.low.size(), n));
  for (size_t d = 0; d < n; d++) {
    if (box.low[d] > box.high[d])
      throw BindingError(
          ErrorKind::kCoordinate,
          formatMessage("in dimension %zu the box's low end %d is above its high end %d", d, box.low[d], box.high[d]));
    // With low <= high established above, these two comparisons bound both ends: for size 10, 3 to
    // 9 passes and 3 to 10 throws.
    if (box.low[d] < 0 || box.high[d] >= shape_[d])
      throw BindingError(ErrorKind::kCoordinate,
                         formatMessage("in dimension %zu the box %d to %d leaves the cube (0 to %d)", d, box.low[d],
                                       box.high[d], shape_[d] - 1));
  }
}

}  // namespace holap_python
