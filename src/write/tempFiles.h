/* Temporary files that must not outlive an interrupted process.
 *
 * A writer that makes a file under a temporary name (the cube writer's
 * ".NAME.tmp-PID-N-NS", a build's spill files) registers its path here for
 * as long as the file exists. A SIGINT, SIGTERM or SIGHUP then removes every
 * registered file before the signal takes its default course, so Ctrl-C or a
 * kill leaves nothing behind. SIGKILL cannot be caught: for that,
 * holapTempFilesRemoveStale lets a later writer remove the files of writers
 * that died.
 *
 *   if (holapTempFileRegister(path) != STATUS_OK) ...  // right after creating it
 *   ...
 *   rename(path, finalPath);                           // or unlink(path)
 *   holapTempFileUnregister(path);                     // after, never before
 *
 * Each registration installs the handler for each of the three signals
 * whose disposition is then the default. A program that
 * ignores one of them, or handles it itself, keeps its own choice; its
 * handler may call holapTempFilesRemoveAll, which is async-signal-safe.
 * Only the process that registered a file removes it: a forked child that
 * is killed leaves its parent's files alone. */
#ifndef HOLAP_TEMP_FILES_H
#define HOLAP_TEMP_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Adds `path` (a relative path is taken from the current folder now).
 * Returns STATUS_OK, or ERR_NOMEM when it cannot be kept. */
int holapTempFileRegister(const char* path);
/* Takes the registration of `path` (as given to holapTempFileRegister)
 * away again. Remove or rename the file first: a signal in between then
 * finds nothing to remove instead of leaving the file behind. */
void holapTempFileUnregister(const char* path);
/* Removes every file registered by this process. Async-signal-safe. */
void holapTempFilesRemoveAll(void);

/* Locks the temporary file open as `fd` for the writer (flock, LOCK_EX),
 * for as long as the file's description stays open: that lock, not the PID
 * in the name, tells holapTempFilesRemoveStale the file is a live writer's,
 * in this PID namespace or another. A writer calls it right after creating
 * the file and keeps a descriptor of it open until the file is renamed or
 * removed. Returns 0 when locked, 1 when a cleaner removed the file before
 * the lock was taken (make another), -1 when the file system takes no lock
 * (errno says why; the file is then never taken for stale). */
int holapTempFileLock(int fd);

/* Removes the entries of `directory` named `prefix`, a process id in
 * decimal, '-' and one or more letters, digits or '-', that are regular
 * files (links are never followed) and whose lock no writer holds: the lock
 * is taken, without waiting, before the file is removed. A writer calls it
 * with its own naming before it makes its temporary file, so that what a
 * killed writer left is cleared by the next one. Returns the number of
 * files removed; nothing is reported. */
int holapTempFilesRemoveStale(const char* directory, const char* prefix);

#ifdef __cplusplus
}
#endif

#endif
