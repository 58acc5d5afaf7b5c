#include "console/holapCatalog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "format/headerPage.h"
#include "format/shapeLimits.h"
#include "util/faultInjection.h"
#include "util/fileIdentity.h"
#include "util/holapStatus.h"

Vector holapFileVector = {0, 0, 0, nullptr, nullptr};

namespace {

constexpr int kCatalogCapacity = 10;
constexpr int kCatalogIncrement = 5;
// Catalogued names get at least this buffer; longer names get their own length.
constexpr size_t kNameBufferSize = 32;

bool hasCubeSuffix(const char* name) {
  size_t length = strlen(name);
  size_t suffixLength = strlen(HOLAP_SUFFIX);
  return length >= suffixLength && strcmp(name + length - suffixLength, HOLAP_SUFFIX) == 0;
}

// Reads one whole page into `page`, zeroed first so that a short read leaves
// zeros rather than the bytes of an earlier page.
ssize_t readPage(int fd, unsigned char* page) {
  memset(page, 0, HOLAP_PAGE_SIZE);
  return holapRead(fd, page, HOLAP_PAGE_SIZE);
}

// Fills the page index from the page buffer (holding page 0) and the index
// pages after the data pages.
int loadPageIndex(int fd, unsigned char* page, HolapFileHeader* record) {
  int offset = HEADER_INDEX_OFFSET;
  int64_t nextPage = firstIndexPage(record->numDataPages);
  for (int32_t i = 0; i < record->numDataPages; i++) {
    if (offset + 4 > HOLAP_PAGE_SIZE) {
      if (holapLseek(fd, static_cast<off_t>(nextPage * HOLAP_PAGE_SIZE), SEEK_SET) < 0) {
        printsyserr("holapFilePrepareModuleExit: call to lseek failed!");
        return ERR_SEEK;
      }
      if (readPage(fd, page) < 0) {
        printsyserr("holapFilePrepareModuleExit: call to read failed");
        return ERR_READ;
      }
      offset = 0;
      nextPage++;
    }
    record->pageIndex[i] = decodeInt32(page + offset);
    offset += 4;
  }
  return STATUS_OK;
}

std::string withTrailingSlash(const char* directory) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

void releaseListing(struct dirent** listing, int from, int count) {
  for (int i = from; i < count; i++) free(listing[i]);
  free(listing);
}

void releaseRecord(HolapFileHeader* record) {
  if (!record) return;
  free(record->pageIndex);
  free(record);
}

}  // namespace

void holapHeaderDecode(const unsigned char* page, HolapFileHeader* record) { holap::decodeHeaderPage(page, record); }

namespace holap {

Status checkHeaderFields(const HolapFileHeader& header, int64_t fileSize) {
  if (fileSize < HOLAP_PAGE_SIZE)
    return Status::failure(
        formatMessage("the file is %lld bytes, shorter than its header page", static_cast<long long>(fileSize)));
  ShapeFault shape = checkShapeLimits(header.numDimensions, header.dimensionSizes, header.chunkSizes, header.cellSize);
  if (!shape.ok()) return Status::failure(shapeFaultText(shape, ShapeTerms::kHeaderFields));
  if (header.numDataPages < 0)
    return Status::failure(formatMessage("numDataPages %d is negative", header.numDataPages));
  return Status{};
}

Status checkHeader(const HolapFileHeader& header, int64_t fileSize) {
  if (Status fields = checkHeaderFields(header, fileSize); !fields.ok()) return fields;
  if (header.numDataPages > 0) {
    int64_t indexEnd = pageIndexEntryOffset(header.numDataPages, header.numDataPages - 1) + 4;
    if (fileSize < indexEnd)
      return Status::failure(
          formatMessage("the file is %lld bytes, shorter than its page index, which ends at byte %lld",
                        static_cast<long long>(fileSize), static_cast<long long>(indexEnd)));
  }
  return Status{};
}

std::string notACubeFile(const std::string& reason) { return "not a holap cube file (" + reason + ")"; }

}  // namespace holap

namespace {

// Why a header was refused, for the caller to word: `fault` fails, and
// `notACube` says that no writer makes such a header (else the header is
// sound and the file ends before its page index does).
struct HeaderFault {
  holap::Status fault;
  bool notACube = false;
};

// holapFileLoad without the report of an invalid header: ERR_FAIL then
// leaves the header's fault in *headerFault.
int loadRecord(int fd, HolapFileHeader* record, HeaderFault* headerFault) {
  unsigned char page[HOLAP_PAGE_SIZE];
  if (readPage(fd, page) < 0) {
    printsyserr("holapCatalogModuleInit: call to read failed");
    return ERR_READ;
  }
  holap::decodeHeaderPage(page, record);
  record->fd = fd;
  struct stat status;
  int64_t fileSize = fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
  headerFault->fault = holap::checkHeaderFields(*record, fileSize);
  headerFault->notACube = !headerFault->fault.ok();
  if (headerFault->fault.ok()) headerFault->fault = holap::checkHeader(*record, fileSize);
  if (!headerFault->fault.ok()) return ERR_FAIL;
  // One spare entry keeps the allocation non-empty for a cube with no data pages.
  record->pageIndex =
      static_cast<int32_t*>(holapCalloc(static_cast<size_t>(record->numDataPages) + 1, sizeof(int32_t)));
  if (!record->pageIndex) {
    printsyserr("holapFilePrepareModuleInit: call to calloc failed!");
    return ERR_NOMEM;
  }
  int status2 = loadPageIndex(fd, page, record);
  if (status2 != STATUS_OK) {
    free(record->pageIndex);
    record->pageIndex = nullptr;
  }
  return status2;
}

}  // namespace

int holapFileLoad(int fd, const char* name, HolapFileHeader* record) {
  HeaderFault headerFault;
  int status = loadRecord(fd, record, &headerFault);
  if (!headerFault.fault.ok()) {
    std::string message =
        "holapCatalogModuleInit: invalid header in " + escapeForMessage(name) + ": " + headerFault.fault.message;
    printusrerr(message.c_str());
  }
  return status;
}

int holapCatalogModuleInit(void) { return holapCatalogModuleInitDir(holapCubeDirectory()); }

// Examines one listing entry: catalogues it, skips it, or fails the scan.
static int catalogueEntry(const std::string& directory, const struct dirent* entry) {
  if (entry->d_type != DT_REG) return STATUS_OK;
  size_t nameLength = strlen(entry->d_name);
  char* name = static_cast<char*>(holapCalloc(nameLength + 1 > kNameBufferSize ? nameLength + 1 : kNameBufferSize, 1));
  if (!name) {
    printsyserr("holapCatalogModuleInit: call to calloc failed");
    return ERR_NOMEM;
  }
  memcpy(name, entry->d_name, nameLength);
  if (!hasCubeSuffix(name)) {
    free(name);
    return STATUS_OK;
  }
  std::string path = directory + name;
  printdebug(escapeForMessage(path).c_str(), 1);
  // The listing said regular file; the open must not learn otherwise from a
  // link or a FIFO put in its place since. Such an entry is left out, as
  // the listing would have left it out.
  bool notRegular = false;
  int fd = holapOpenRegularFile(path.c_str(), O_RDWR | O_DSYNC | O_NOFOLLOW, &notRegular);
  if (fd < 0 && notRegular) {
    printusrerr(("holapCatalogModuleInit: " + escapeForMessage(name) + " is not a regular file").c_str());
    free(name);
    return STATUS_OK;
  }
  if (fd < 0) {
    printsyserr("holapCatalogModuleInit: open returned error");
    free(name);
    return ERR_OPEN;
  }
  auto* record = static_cast<HolapFileHeader*>(holapCalloc(1, sizeof(HolapFileHeader)));
  if (!record) {
    printsyserr("holapCatalogModuleInit: call to calloc failed");
    holapClose(fd);
    free(name);
    return ERR_NOMEM;
  }
  int status = holapFileLoad(fd, name, record);
  if (status == STATUS_OK) {
    if (add2Vector(&holapFileVector, name, record) == STATUS_OK) return STATUS_OK;
    printusrerr("holapCatalogModuleInit: call to add2Vector failed");
    status = ERR_FAIL;
  } else if (status == ERR_FAIL) {
    status = STATUS_OK;  // a file with an invalid header is left out; the scan goes on
  }
  holapClose(fd);
  releaseRecord(record);
  free(name);
  return status;
}

int holapCatalogModuleInitDir(const char* cubeDirectory) {
  printdebug("holapCatalogModuleInit: Begin...", 3);
  std::string directory = withTrailingSlash(cubeDirectory);
  struct dirent** listing = nullptr;
  int count = scandir(directory.c_str(), &listing, nullptr, alphasort);
  if (count < 0) {
    printsyserr("holapCatalogModuleInit: scandir error");
    return ERR_FAIL;
  }
  if (count == 0) {
    printdebug("holapCatalogModuleInit: no files in the directory", 1);
    free(listing);
  } else {
    printdebug("holapCatalogModuleInit: calling init vector", 3);
    if (initVector(&holapFileVector, kCatalogCapacity, kCatalogIncrement) != STATUS_OK) {
      printusrerr("holapCatalogModuleInit: initVector returned error");
      releaseListing(listing, 0, count);
      return ERR_FAIL;
    }
    printdebug("holapCatalogModuleInit: file list begin", 1);
    for (int i = 0; i < count; i++) {
      int status = catalogueEntry(directory, listing[i]);
      free(listing[i]);
      if (status != STATUS_OK) {
        releaseListing(listing, i + 1, count);
        return status;
      }
    }
    printdebug("holapCatalogModuleInit: file list end\n", 1);
    free(listing);
  }
  printdebug("holapCatalogModuleInit: End...", 3);
  return STATUS_OK;
}

int holapCatalogModuleExit(void) {
  printdebug("holapCatalogModuleExit: Begin...", 3);
  printdebug("holapCatalogModuleExit: Begin closing files", 1);
  for (int32_t i = 0; i < holapFileVector.length; i++) {
    printdebug(escapeForMessage(holapFileVector.keys[i]).c_str(), 1);
    auto* record = static_cast<HolapFileHeader*>(holapFileVector.values[i]);
    if (holapClose(record->fd) != 0) printsyserr("holapCatalogModuleExit: call to close failed");
    free(record->pageIndex);
    record->pageIndex = nullptr;
  }
  printdebug("holapCatalogModuleExit: End closing files\n", 1);
  if (freeVector(&holapFileVector) != STATUS_OK) {
    printusrerr("holapCatologModuleExit: freeVector returned error");
    return ERR_FAIL;
  }
  printdebug("holapCatalogModuleExit: End...\n", 3);
  return STATUS_OK;
}

HolapFileHeader* getHolapFileHeader(const char* fileName) {
  return static_cast<HolapFileHeader*>(getFromVector(&holapFileVector, fileName));
}

int printHolapFileHeader(const HolapFileHeader* header) {
  printf("\n\nPrinting File Header....\n");
  printf("numDimensions: %d\n", header->numDimensions);
  printf("cellSize: %d\n", header->cellSize);
  printf("numDataPages: %d\n", header->numDataPages);
  for (int32_t d = 0; d < header->numDimensions; d++)
    printf("Dimesnion Size for DIM %d is %d\n", d, header->dimensionSizes[d]);
  for (int32_t d = 0; d < header->numDimensions; d++) printf("Chunk Size for DIM %d is %d\n", d, header->chunkSizes[d]);
  for (int32_t k = 0; k < header->numDataPages; k++) printf("Page Num: %3d  ChunkNum: %5d\n", k, header->pageIndex[k]);
  printf("\n\n");
  return 0;
}

int holapFileOpenReadOnly(const char* path, HolapFileHeader** record) {
  return holap::openReadOnlyIdentified(path, record, nullptr);
}

int holap::openReadOnlyIdentified(const char* path, HolapFileHeader** record, FileIdentity* identity) {
  *record = nullptr;
  bool notRegular = false;
  int fd = holapOpenRegularFile(path, O_RDONLY, &notRegular);
  if (fd < 0 && notRegular) {
    printusrerr(("holapFileOpenReadOnly: " + escapeForMessage(path) + " is not a regular file").c_str());
    return ERR_OPEN;
  }
  if (fd < 0) {
    printsyserr(("holapFileOpenReadOnly: " + escapeForMessage(path) + ": cannot open").c_str());
    return ERR_OPEN;
  }
  // Before the first byte is read: whatever happens to the file from here on
  // moves its size or times away from these.
  if (identity && !holap::descriptorIdentity(fd, identity)) {
    printsyserr(("holapFileOpenReadOnly: " + escapeForMessage(path) + ": call to fstat failed").c_str());
    holapClose(fd);
    return ERR_OPEN;
  }
  auto* loaded = static_cast<HolapFileHeader*>(holapCalloc(1, sizeof(HolapFileHeader)));
  if (!loaded) {
    printsyserr("holapFileOpenReadOnly: call to calloc failed");
    holapClose(fd);
    return ERR_NOMEM;
  }
  HeaderFault headerFault;
  int status = loadRecord(fd, loaded, &headerFault);
  if (!headerFault.fault.ok()) {
    // A header no writer makes says that the file is some other file (a
    // CSV, a text) rather than a damaged cube; the path is named as given.
    const std::string& reason = headerFault.fault.message;
    printusrerr(("holapFileOpenReadOnly: " + escapeForMessage(path) +
                 (headerFault.notACube ? " is " + holap::notACubeFile(reason) : ": " + reason))
                    .c_str());
  }
  if (status != STATUS_OK) {
    holapClose(fd);
    releaseRecord(loaded);
    return status;
  }
  *record = loaded;
  return STATUS_OK;
}

int holapOpenRegularFile(const char* path, int flags, bool* notRegular) {
  *notRegular = false;
  int fd = holapOpen(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link refused by O_NOFOLLOW, a directory opened for writing, a socket.
    *notRegular = errno == EISDIR || errno == ENXIO || ((flags & O_NOFOLLOW) && errno == ELOOP);
    return -1;
  }
  struct stat status;
  bool known = fstat(fd, &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    int error = errno;
    *notRegular = known;
    holapClose(fd);
    errno = error;
    return -1;
  }
  // Reads of a regular file never block; the flag goes so that nothing later
  // sees a descriptor in a mode it did not ask for.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int holapFileClose(HolapFileHeader* record) {
  if (!record) return STATUS_OK;
  int status = holapClose(record->fd) == 0 ? STATUS_OK : ERR_FAIL;
  releaseRecord(record);
  return status;
}
