// Writes the cube "experiment.holap" that the console's memory check queries:
//
//   consoleCube DIR          10 x 7 cells in chunks of 4 x 3, cells of 4 bytes:
//                            chunk 0 dense, 1 mixed, 2 sparse, 4 dense with its
//                            payload running on into data page 1, 5 sparse
//   consoleCube --broken DIR the same, but chunk 5 has an unknown encoding, so
//                            that a query of it fails
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

#include "support/cubeFixture.h"

int main(int argc, char** argv) {
  bool broken = argc == 3 && strcmp(argv[1], "--broken") == 0;
  if (argc != 2 && !broken) {
    fprintf(stderr, "usage: consoleCube [--broken] DIR\n");
    return 2;
  }
  using namespace cube_fixture;
  try {
    CubeFileBuilder cube;
    cube.setHeader({10, 7}, {4, 3}, 4);
    std::vector<int32_t> dense(12);
    for (int i = 0; i < 12; i++) dense[i] = 10 + i;
    cube.appendEntry(0, CHUNK_DENSE, denseCells(dense));
    cube.appendEntry(1, CHUNK_MIXED,
                     mixedPayload({4, 3}, {{0, 2}, {1}}, denseCells({101, 121}), sparseEntries(1, {{4, cell32(111)}})));
    cube.appendEntry(2, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(-5)}, {3, cell32(203)}}));
    std::string spanning = denseCells({401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412});
    spanning.resize(static_cast<size_t>(HOLAP_DATA_AREA_SIZE - cube.cursor().position - CHUNK_ENTRY_HEADER_SIZE + 100),
                    '\0');
    cube.appendEntry(4, CHUNK_DENSE, spanning);
    cube.appendEntry(5, broken ? 9 : CHUNK_SPARSE, sparseEntries(1, {{3, cell32(123456)}}));
    cube.writeTo(std::string(argv[argc - 1]) + "/experiment.holap");
  } catch (const std::exception& error) {
    fprintf(stderr, "consoleCube: %s\n", error.what());
    return 1;
  }
  return 0;
}
