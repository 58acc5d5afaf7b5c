#include "util/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "holap/report.h"
#include "util/faultInjection.h"
#include "util/holapStatus.h"

FILE* debugLog = nullptr;
FILE* errorLog = nullptr;

namespace {

FILE* echoStream = nullptr;  // null: standard output

FILE* echo() { return echoStream ? echoStream : stdout; }

std::string directoryFromEnvironment(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  std::string directory = (value && *value) ? value : fallback;
  if (directory.back() != '/') directory += '/';
  return directory;
}

std::string cubeDirectory;
std::string logDirectory;

}  // namespace

/* ---- Paths ---- */

const char* holapCubeDirectory(void) {
  cubeDirectory = directoryFromEnvironment("HOLAP_CUBE_DIR", HOLAP_DEFAULT_CUBE_DIR);
  return cubeDirectory.c_str();
}

const char* holapLogDirectory(void) {
  logDirectory = directoryFromEnvironment("HOLAP_LOG_DIR", HOLAP_DEFAULT_LOG_DIR);
  return logDirectory.c_str();
}

std::string formatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[512];
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < static_cast<int>(sizeof text)) return text;
  std::string wide(static_cast<size_t>(length) + 1, '\0');
  va_start(args, format);
  vsnprintf(&wide[0], wide.size(), format, args);
  va_end(args);
  wide.pop_back();
  return wide;
}

std::string escapeForMessage(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        continue;
      case '\n':
        escaped += "\\n";
        continue;
      case '\r':
        escaped += "\\r";
        continue;
      case '\t':
        escaped += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

/* ---- Diagnostics log ---- */

int utilsModuleInit(void) {
  std::string directory = holapLogDirectory();
  std::string debugPath = directory + HOLAP_DEBUG_LOG_NAME;
  std::string errorPath = directory + HOLAP_ERROR_LOG_NAME;
  return utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str());
}

// Opens one log as fopen(path, "w") would (created with 0666 less the umask,
// emptied), except that a symbolic link is not followed, a FIFO does not
// block the open, and anything but a regular file is refused (EINVAL): the
// log folder may be writable by others, and a log must never empty or block
// on a file that someone put there under its name.
static FILE* openLog(const char* path) {
  int fd = holapOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat status;
  int error = 0;
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  }
  FILE* stream = nullptr;
  if (error == 0) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    stream = fdopen(fd, "w");
    if (!stream) error = errno;
  }
  if (!stream) {
    close(fd);
    errno = error;
  }
  return stream;
}

int utilsModuleInitPaths(const char* debugPath, const char* errorPath) {
  debugLog = openLog(debugPath);
  if (!debugLog) {
    perror("INIT_ERR: Unable to create debug log file!");
    return ERR_FAIL;
  }
  errorLog = openLog(errorPath);
  if (!errorLog) {
    perror("INIT_ERR: Unable to create error log file!");
    return ERR_FAIL;
  }
  return STATUS_OK;
}

// A log that is not open is skipped; the echo still happens. So a caller that
// carries on after a failed start-up loses log lines, never the process.
int utilsModuleExit(void) {
  if (debugLog) {
    int result = fclose(debugLog);
    debugLog = nullptr;
    if (result != 0) {
      perror("EXIT_ERR: Unable to close debug log file!");
      return ERR_FAIL;
    }
  }
  if (errorLog) {
    int result = fclose(errorLog);
    errorLog = nullptr;
    if (result != 0) {
      perror("EXIT_ERR: Unable to close error log file!");
      return ERR_FAIL;
    }
  }
  return STATUS_OK;
}

void utilsSetEchoStream(FILE* stream) { echoStream = stream; }

// The report handler a program installed, or null for the logs and echo.
// Set before other threads use the library; read on every report.
std::atomic<HolapReportHandler> reportHandler{nullptr};
std::atomic<void*> reportUserData{nullptr};

void routeReports(HolapReportHandler handler, void* userData) {
  reportUserData.store(userData, std::memory_order_relaxed);
  reportHandler.store(handler, std::memory_order_release);
}

// Hands the report to the installed handler, if there is one. errno is kept
// as the report found it, whatever the handler does with it.
static bool deliverReport(HolapReportKind kind, const char* message) {
  HolapReportHandler handler = reportHandler.load(std::memory_order_acquire);
  if (!handler) return false;
  int errorNumber = errno;
  handler(reportUserData.load(std::memory_order_relaxed), kind, errorNumber, message);
  errno = errorNumber;
  return true;
}

void printusrerr(const char* message) {
  if (holap::EntryReports::hold(HOLAP_REPORT_USER_ERROR, message)) return;
  if (deliverReport(HOLAP_REPORT_USER_ERROR, message)) return;
  if (errorLog) fprintf(errorLog, "DB_USR_ERR: %s\n", message);
  if (debugLog) fprintf(debugLog, "DB_USR_ERR: %s\n", message);
  fprintf(echo(), "DB_USR_ERR: %s\n", message);
}

// errno is read afresh for each line: a failed write shows in the lines after it.
void printsyserr(const char* message) {
  if (holap::EntryReports::hold(HOLAP_REPORT_SYSTEM_ERROR, message)) return;
  if (deliverReport(HOLAP_REPORT_SYSTEM_ERROR, message)) return;
  if (errorLog) fprintf(errorLog, "DB_SYS_ERR: %s ERR_NO: %d ERR_DESC: %s\n", message, errno, strerror(errno));
  if (debugLog) fprintf(debugLog, "DB_SYS_ERR: %s ERR_NO: %d ERR_DESC: %s\n", message, errno, strerror(errno));
  fprintf(echo(), "DB_SYS_ERR: %s ERR_NO: %d ERR_DESC: %s\n", message, errno, strerror(errno));
}

void printdebug(const char* message, int level) {
  if (level > 0) return;
  if (deliverReport(HOLAP_REPORT_DEBUG, message)) return;
  if (debugLog) fprintf(debugLog, "DEBUG_MSG: %s\n", message);
  fprintf(echo(), "DEBUG_MSG(%d): %s\n", level, message);
}

/* ---- Sorted vector ---- */

int initVector(Vector* vector, int capacity, int increment) {
  printdebug("initVector: Begin...", 2);
  vector->length = 0;
  vector->capacity = 0;
  vector->increment = increment;
  vector->keys = nullptr;
  vector->values = nullptr;
  char** keys = static_cast<char**>(holapCalloc(capacity, sizeof(char*)));
  if (!keys) {
    printsyserr("initVector: calloc failed");
    return ERR_NOMEM;
  }
  void** values = static_cast<void**>(holapCalloc(capacity, sizeof(void*)));
  if (!values) {
    printsyserr("initVector: calloc failed");
    free(keys);
    return ERR_NOMEM;
  }
  // The capacity is set only once both arrays are held, so a failed set-up
  // leaves an empty vector that lookups, walks and freeVector accept.
  vector->keys = keys;
  vector->values = values;
  vector->capacity = capacity;
  printdebug("initVector: End...", 2);
  return STATUS_OK;
}

int extendVector(Vector* vector) {
  printdebug("extendVector: Begin...", 2);
  int32_t capacity = vector->capacity + vector->increment;
  char** keys = static_cast<char**>(holapCalloc(capacity, sizeof(char*)));
  void** values = keys ? static_cast<void**>(holapCalloc(capacity, sizeof(void*))) : nullptr;
  if (!keys || !values) {
    printsyserr("extendVector: calloc failed");
    free(keys);
    return ERR_NOMEM;  // the old arrays and capacity stay as they were
  }
  for (int32_t i = 0; i < vector->length; i++) {
    keys[i] = vector->keys[i];
    values[i] = vector->values[i];
  }
  free(vector->keys);
  free(vector->values);
  vector->keys = keys;
  vector->values = values;
  vector->capacity = capacity;
  printdebug("extendVector: End...", 2);
  return STATUS_OK;
}

int add2Vector(Vector* vector, char* key, void* value) {
  printdebug("add2Vector: Begin...", 3);
  if (vector->length == vector->capacity && extendVector(vector) != STATUS_OK) {
    printusrerr("add2Vector: extend vector failed");
    return ERR_FAIL;
  }
  int32_t position = 0;
  int order = 0;
  for (; position < vector->length; position++) {
    order = strcoll(vector->keys[position], key);
    if (order >= 0) break;
  }
  if (order > 0) {
    printdebug("add2Vector: Shifting values", 3);
    for (int32_t i = vector->length; i > position; i--) {
      vector->keys[i] = vector->keys[i - 1];
      vector->values[i] = vector->values[i - 1];
    }
    vector->length++;
  } else {
    if (vector->keys[position]) {
      printdebug("add2Vector: index found updating", 3);
      free(vector->keys[position]);
      free(vector->values[position]);
    }
    if (position == vector->length) {
      printdebug("add2Vector: appending to the end of vector", 3);
      vector->length++;
    }
  }
  vector->keys[position] = key;
  vector->values[position] = value;
  printdebug("add2Vector: End...", 3);
  return STATUS_OK;
}

void* getFromVector(Vector* vector, const char* key) {
  printdebug("getFromVector: Begin...", 3);
  if (vector->length == 0) return nullptr;
  int32_t lo = 0;
  int32_t hi = vector->length;
  for (;;) {
    int32_t mid = (lo + hi) / 2;
    int order = strcoll(vector->keys[mid], key);
    if (order == 0) {
      printdebug("getFromVector: Value found...", 3);
      return vector->values[mid];
    }
    if (lo == mid) {
      printdebug("getFromVector: Value NOT found...", 3);
      return nullptr;
    }
    if (order < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
}

int freeVector(Vector* vector) {
  printdebug("freeVector: Begin...", 2);
  for (int32_t i = 0; i < vector->length; i++) {
    if (vector->keys[i]) {
      free(vector->keys[i]);
      vector->keys[i] = nullptr;
    }
    if (vector->values[i]) {
      free(vector->values[i]);
      vector->values[i] = nullptr;
    }
  }
  free(vector->keys);
  free(vector->values);
  // Left empty rather than dangling, so a second free or a lookup is harmless.
  vector->keys = nullptr;
  vector->values = nullptr;
  vector->length = 0;
  vector->capacity = 0;
  printdebug("freeVector: End...", 2);
  return STATUS_OK;
}

/* ---- Bit and string helpers ---- */

void setBit(unsigned char* bytes, int n) {
  if (n < 0) return;
  bytes[n / 8] |= static_cast<unsigned char>(1u << (n % 8));
}

int getBit(const unsigned char* bytes, int n) {
  if (n < 0) return 0;
  return bytes[n / 8] & (1 << (n % 8));
}

char* strclone(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(holapCalloc(length + 1, 1));
  if (!copy) {
    printsyserr("strclone: calloc returned error!");
    return nullptr;
  }
  memcpy(copy, text, length + 1);
  return copy;
}
