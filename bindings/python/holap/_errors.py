"""The exceptions of holap. Every one carries the library's message."""


class Error(Exception):
    """A holap operation failed; the message says why."""


class FileError(Error, OSError):
    """A cube file cannot be opened, read or written, or breaks the format.

    ``errno`` is the system's error number when a system call failed, else
    None; ``filename`` the file concerned, when known.
    """

    def __init__(self, message, errno=None, filename=None):
        super().__init__(message)
        self.message = message
        self.errno = errno
        self.strerror = message
        self.filename = filename

    def __str__(self):
        return self.message

    def __reduce__(self):
        return (type(self), (self.message, self.errno, self.filename))


class InputError(Error, ValueError):
    """An argument that cannot be used: a shape, chunk extents, a value that
    does not fit its cell, an array of an unsupported dtype, a path that
    holds a NUL byte."""


class CoordinateError(InputError, IndexError):
    """Coordinates or a box outside the cube, or an index or box that is not
    one. Also an IndexError, as numpy raises for an index out of range."""


class ArgumentTypeError(Error, TypeError):
    """An argument of the wrong type: a number that is not an integer (a
    float, a string, a bool) where an integer is asked for, such as a size,
    a chunk extent, a coordinate, a box bound, a dimension or a count of
    threads. Also a TypeError, as Python raises for one."""
