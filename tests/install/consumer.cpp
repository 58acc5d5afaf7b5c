// A C++ program built against the installed holap: it writes a cube, reads
// a cell, sums a box, slices it and checks the file, holding the cube in a
// std::unique_ptr.
//
//   consumer-cxx DIRECTORY    (writes DIRECTORY/consumer-cxx.holap)
#include <holap/holap.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Drops the status that holapCubeClose returns, because a deleter has no caller to hand it to.
// unique_ptr skips the call for a null pointer.
struct CubeCloser {
  void operator()(HolapCube* cube) const { holapCubeClose(cube); }
};
using CubePtr = std::unique_ptr<HolapCube, CubeCloser>;

// Turns a failing status into an exception whose text joins the call's name and the status text;
// main's handler prints it and returns 1.
void require(int status, const std::string& what) {
  if (status != HOLAP_STATUS_OK) throw std::runtime_error(what + ": " + holapStatusText(status));
}

}  // namespace

// The try covers the whole body, so locals are destroyed before the handler runs: an opened cube
// is already closed there, and the handler can use only the exception.
int main(int argc, char** argv) try {
  if (argc != 2) throw std::runtime_error("usage: consumer-cxx DIRECTORY");
  const std::string path = std::string(argv[1]) + "/consumer-cxx.holap";
  std::vector<std::string> reports;
  // Installed ahead of the write so that reports from the later steps reach the check near the
  // end. The lambda captures nothing, which lets it convert to a C function pointer; the vector
  // travels as userData.
  holapSetReportHandler(
      [](void* userData, int, int, const char* message) {
        static_cast<std::vector<std::string>*>(userData)->push_back(message);
      },
      &reports);

  // A 100 x 50 cube of 2-byte cells, one stored cell in every fifth row.
  const std::vector<int32_t> sizes{100, 50}, chunks{16, 16};
  std::vector<int32_t> coordinates;
  std::vector<uint16_t> values;
  // Twenty cells, x from 0 to 95: x = 35 gives cell (35, 17) the value 36. Adding 1 keeps the cell
  // at x = 0 from being zero.
  for (int32_t x = 0; x < 100; x += 5) {
    coordinates.insert(coordinates.end(), {x, x / 2});
    values.push_back(static_cast<uint16_t>(x + 1));
  }
  require(holapWriteCube(path.c_str(), 2, sizes.data(), chunks.data(), 2, coordinates.data(), values.data(),
                         static_cast<int64_t>(values.size())),
          "holapWriteCube");

  HolapCube* opened = nullptr;
  require(holapCubeOpen(path.c_str(), &opened), "holapCubeOpen");
  CubePtr cube(opened);
  const int32_t at[2] = {35, 17};
  uint16_t cell = 0;
  require(holapCubeGetCell(cube.get(), at, &cell), "holapCubeGetCell");
  if (cell != 36) throw std::runtime_error("cell (35, 17) is " + std::to_string(cell));

  // Both corners belong to the box, so it takes x = 10, 15, up to 45: eight cells that sum to 228.
  const int32_t low[2] = {10, 0}, high[2] = {49, 49};
  HolapBoxAggregate box{};
  require(holapBoxAggregate(cube.get(), low, high, &box), "holapBoxAggregate");
  if (box.count != 8 || box.sum != 11 + 16 + 21 + 26 + 31 + 36 + 41 + 46)
    throw std::runtime_error("box sum " + std::to_string(box.sum));

  std::vector<int64_t> sliced;
  require(holapBoxSlice(
              cube.get(), low, high,
              [](void* userData, const int32_t*, int64_t value) {
                static_cast<std::vector<int64_t>*>(userData)->push_back(value);
                return 0;
              },
              &sliced),
          "holapBoxSlice");
  if (sliced.size() != 8) throw std::runtime_error("slice of " + std::to_string(sliced.size()) + " cells");

  HolapCheckVerdict verdict{};
  // The status tells whether the check ran; errors in the file itself are counted in the verdict,
  // hence two tests.
  require(holapCheckFile(path.c_str(), nullptr, nullptr, &verdict), "holapCheckFile");
  if (verdict.errors != 0) throw std::runtime_error("check found errors");
  if (!reports.empty()) throw std::runtime_error("unexpected report: " + reports.front());

  std::cout << "consumer-cxx " << holapVersion() << ": cell " << cell << ", box count " << box.count << " sum "
            << box.sum << "\n";
  return 0;
} catch (const std::exception& error) {
  std::cerr << "consumer-cxx: " << error.what() << "\n";
  return 1;
}
