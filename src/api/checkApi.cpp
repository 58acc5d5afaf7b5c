// holapCheckFile: the C entry point of the scan's verdict on one file. A
// failure is reported once and kept as the thread's last error (entryGuard.h).
#include "holap/check.h"

#include <string>

#include "api/entryGuard.h"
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

holap::Status checkFile(const char* path, HolapCheckFindingCallback onFinding, void* userData,
                        HolapCheckVerdict* verdict) {
  if (holap::Status named = holap::requirePointers({{"path", path}, {"verdict", verdict}}); !named.ok()) return named;
  *verdict = HolapCheckVerdict{};
  const std::string file = path;
  FindingSink sink{file, onFinding, userData, verdict};
  CheckedFile checked;
  if (holap::Status header = holap::checkStoredHeader(path); !header.ok()) {
    sink.error(file + ": " + header.message);
    return holap::Status{};
  }
  // Opening reports whatever fails with the catalog's own messages.
  int status = holapFileOpenReadOnly(path, &checked.header);
  if (status != STATUS_OK) return holap::Status::failure(status, "call to holapFileOpenReadOnly failed for " + file);
  holap::FilePageSource pages(checked.header->fd);
  auto onViolation = [&](const holap::ScanViolation& violation) {
    sink.error(holap::formatViolation(file, violation));
  };
  auto onNote = [&](const holap::ScanViolation& note) { sink.note(holap::formatViolation(file, note)); };
  holap::Status scanned = holap::scanCube(*checked.header, pages, onViolation, nullptr, nullptr, onNote);
  if (!scanned.ok()) {
    scanned.add("call to scanCube failed for " + file);
    return scanned;
  }
  // The schema's trailer, as holap check judges it: damage is an error.
  holap::Schema schema;
  bool found = false;
  holap::Status named = holap::readCubeSchema(checked.header->fd, *checked.header, &schema, &found);
  if (named.kind() == holap::StatusKind::kFail) {
    onViolation(holap::ScanViolation{-1, 0, named.message, holap::ScanLevel::kError});
    return holap::Status{};
  }
  return named;
}

}  // namespace

int holapCheckFile(const char* path, HolapCheckFindingCallback onFinding, void* userData, HolapCheckVerdict* verdict) {
  const int status = holap::runEntry("holapCheckFile", [&] { return checkFile(path, onFinding, userData, verdict); });
  // A check cut short, by an exception too, leaves no half count.
  if (status != HOLAP_STATUS_OK && verdict) *verdict = HolapCheckVerdict{};
  return status;
}
