// holapCheckFile: the C entry point of the scan's verdict on one file. A
// failure is reported once (EntryReports) and kept as the thread's last error.
#include "holap/check.h"

#include <string>

#include "console/holapCatalog.h"
#include "scan/holapScan.h"
#include "util/holapStatus.h"
#include "util/utils.h"

namespace {

struct FindingSink {
  const std::string& path;
  HolapCheckFindingCallback onFinding;
  void* userData;
  HolapCheckVerdict* verdict;

  void error(const std::string& text) {
    verdict->errors++;
    if (onFinding) onFinding(userData, HOLAP_FINDING_ERROR, text.c_str());
  }
  void note(const std::string& text) {
    verdict->notes++;
    if (onFinding) onFinding(userData, HOLAP_FINDING_NOTE, text.c_str());
  }
};

// Closes the checked file on every way out.
struct CheckedFile {
  HolapFileHeader* header = nullptr;
  ~CheckedFile() { holapFileClose(header); }
};

}  // namespace

namespace {

int checkFile(const char* path, HolapCheckFindingCallback onFinding, void* userData, HolapCheckVerdict* verdict) {
  *verdict = HolapCheckVerdict{};
  if (!path) {
    printusrerr("holapCheckFile: no path given");
    return ERR_FAIL;
  }
  const std::string file = path;
  FindingSink sink{file, onFinding, userData, verdict};
  try {
    CheckedFile checked;
    if (holap::Status header = holap::checkStoredHeader(path); !header.ok()) {
      sink.error(file + ": " + header.message);
      return STATUS_OK;
    }
    // Opening reports whatever fails with the catalog's own messages.
    int status = holapFileOpenReadOnly(path, &checked.header);
    if (status != STATUS_OK) {
      printusrerr(("holapCheckFile: call to holapFileOpenReadOnly failed for " + file).c_str());
      return status;
    }
    holap::FilePageSource pages(checked.header->fd);
    auto onViolation = [&](const holap::ScanViolation& violation) {
      sink.error(holap::formatViolation(file, violation));
    };
    auto onNote = [&](const holap::ScanViolation& note) { sink.note(holap::formatViolation(file, note)); };
    status = holap::scanCube(*checked.header, pages, onViolation, nullptr, nullptr, onNote);
    if (status != STATUS_OK) {
      *verdict = HolapCheckVerdict{};
      printusrerr(("holapCheckFile: call to scanCube failed for " + file).c_str());
      return status;
    }
    return STATUS_OK;
  } catch (const std::bad_alloc&) {
    *verdict = HolapCheckVerdict{};
    printusrerr("holapCheckFile: not enough memory");
    return ERR_NOMEM;
  }
}

}  // namespace

int holapCheckFile(const char* path, HolapCheckFindingCallback onFinding, void* userData, HolapCheckVerdict* verdict) {
  holap::EntryReports reports("holapCheckFile");
  return reports.finish(checkFile(path, onFinding, userData, verdict));
}
