#include "cubeHandle.h"

#include "reports.h"

namespace holap_python {

CubeHandle::CubeHandle(std::string path) : path_(std::move(path)) {
  clearReports();
  if (holapCubeOpen(path_.c_str(), &cube_) != STATUS_OK)
    failWithReports(ErrorKind::kFile, path_, "cannot open the cube file");
  const HolapFileHeader& header = *holapCubeHeader(cube_);
  shape_.assign(header.dimensionSizes, header.dimensionSizes + header.numDimensions);
  chunks_.assign(header.chunkSizes, header.chunkSizes + header.numDimensions);
  cellSize_ = header.cellSize;
}

CubeHandle::~CubeHandle() {
  clearReports();
  holapCubeClose(cube_);
  clearReports();
}

void CubeHandle::close() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  clearReports();
  int status = holapCubeClose(cube_);
  cube_ = nullptr;
  if (status != STATUS_OK) failWithReports(ErrorKind::kFile, path_, "cannot close the cube file");
}

bool CubeHandle::closed() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return cube_ == nullptr;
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
    if (box.low[d] < 0 || box.high[d] >= shape_[d])
      throw BindingError(ErrorKind::kCoordinate,
                         formatMessage("in dimension %zu the box %d to %d leaves the cube (0 to %d)", d, box.low[d],
                                       box.high[d], shape_[d] - 1));
  }
}

}  // namespace holap_python
