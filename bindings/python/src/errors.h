/* Faults that the binding turns into Python exceptions: holap.Error and its
 * subclasses (see holap/_errors.py). */
#ifndef HOLAP_PYTHON_ERRORS_H
#define HOLAP_PYTHON_ERRORS_H

#include <exception>
#include <string>

namespace holap_python {

enum class ErrorKind {
  kGeneral,     // holap.Error: the library refused or failed otherwise
  kFile,        // holap.FileError (an OSError): a file that cannot be opened, read or written
  kInput,       // holap.InputError (a ValueError): a bad shape, chunk extent, value or argument
  kCoordinate,  // holap.CoordinateError (a ValueError and IndexError): bad coordinates or boxes
};

class BindingError : public std::exception {
 public:
  BindingError(ErrorKind kind, std::string message, int errorNumber = 0, std::string path = "")
      : kind_(kind), message_(std::move(message)), errorNumber_(errorNumber), path_(std::move(path)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // errno of the failed system call, 0 when none is known.
  int errorNumber() const { return errorNumber_; }
  // The file that a kFile error is about, when known.
  const std::string& path() const { return path_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  int errorNumber_;
  std::string path_;
};

/* A failure explained by the reports captured on this thread (or by
 * `fallback` when there are none), as the holap tool words it; a message
 * about a file names it (first, unless the reports name it already), and
 * errorNumber is the errno that the reports name. */
[[noreturn]] void failWithReports(ErrorKind kind, const std::string& path, const std::string& fallback);

/* The same for the failed call of a library entry point, explained by
 * holapLastError (or by `fallback` when no report said what went wrong). */
[[noreturn]] void failWithLastError(ErrorKind kind, const std::string& path, const std::string& fallback);

/* What holapLastError says of the last failed entry point call on this
 * thread, or `fallback` (with the description of the errno of a failed
 * system call, when there was one) when no report said what went wrong. */
std::string lastErrorText(const std::string& fallback);

/* Whether a report of the last failed entry point call on this thread was
 * of a failed system call. */
bool lastErrorWasSystem();

}  // namespace holap_python

#endif
