// The query console: lists the header of "experiment.holap", then answers
// cell queries typed by the user until they decline to go on.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <limits>
#include <string>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "util/utils.h"

namespace {

const char kCubeName[] = "experiment.holap";
constexpr int32_t kOutOfRangeCoordinate = -1;  // never a valid coordinate

// Reads one whitespace-delimited token of any length, as "%s" would without
// its buffer limit. False at the end of the input.
bool readToken(std::string* token) {
  fflush(stdout);  // the prompt shows before the console waits
  token->clear();
  int c;
  do {
    c = getchar();
  } while (c != EOF && isspace(c));
  while (c != EOF && !isspace(c)) {
    token->push_back(static_cast<char>(c));
    c = getchar();
  }
  if (c != EOF) ungetc(c, stdin);
  return !token->empty();
}

// The coordinate as atoi reads it: optional sign, then digits up to the first
// other character; no digits give 0. A value that does not fit 32 bits is
// out of range rather than undefined.
int32_t coordinateOf(const std::string& token) {
  size_t i = 0;
  while (i < token.size() && isspace(static_cast<unsigned char>(token[i]))) i++;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  int64_t value = 0;
  for (; i < token.size() && isdigit(static_cast<unsigned char>(token[i])); i++) {
    value = value * 10 + (token[i] - '0');
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return kOutOfRangeCoordinate;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return kOutOfRangeCoordinate;
  return static_cast<int32_t>(value);
}

int shutDown(int32_t* coordinates, int status) {
  free(coordinates);
  holapCatalogModuleExit();
  utilsModuleExit();
  return status;
}

// The user's input ended: leave as if they had declined, on a fresh line.
int endOfInput(int32_t* coordinates) {
  printf("\n");
  return shutDown(coordinates, STATUS_OK);
}

}  // namespace

int main() {
  utilsModuleInit();
  holapCatalogModuleInit();

  std::string input = kCubeName;
  HolapFileHeader* header = getHolapFileHeader(input.c_str());
  if (!header) {
    printusrerr("test.main: experiment.holap not found in the cube directory");
    return shutDown(nullptr, ERR_FAIL);
  }
  printHolapFileHeader(header);
  if (header->cellSize < 1 || header->cellSize > 4) {
    std::string message = "test.main: experiment.holap has cells of " + std::to_string(header->cellSize) +
                          " bytes; the console reads cells of 1 to 4 bytes";
    printusrerr(message.c_str());
    return shutDown(nullptr, ERR_FAIL);
  }

  auto* coordinates = static_cast<int32_t*>(calloc(header->numDimensions, sizeof(int32_t)));
  if (!coordinates) {
    printsyserr("test.main: call to calloc failed");
    return shutDown(nullptr, ERR_FAIL);
  }
  int32_t cell = 0;
  bool goOn = true;
  while (goOn) {
    printf("Enter dimension values...\n");
    for (int32_t d = 0; d < header->numDimensions; d++) {
      printf("Dimension %3d : ", d);
      if (!readToken(&input)) return endOfInput(coordinates);
      coordinates[d] = coordinateOf(input);
    }
    int status = getHOLAPValue(header, coordinates, &cell);
    if (status == STATUS_OK) {
      printf("Cell Value: %5.0d\n", cell);
    } else if (status == ERR_DIM_RANGE) {
      printf("DimensionValues are out of range!\n");
      printf("Cell Value: %5.0d\n", cell);
    } else {
      printusrerr("test.main: getHOLAPValues returned error!");
      // The catalog and the logs are left to the end of the process.
      free(coordinates);
      return ERR_FAIL;
    }
    printf("Do you want to continue? (Y/N) :");
    if (!readToken(&input)) return endOfInput(coordinates);
    goOn = strcasecmp(input.c_str(), "Y") == 0;
  }
  return shutDown(coordinates, STATUS_OK);
}
