/* The library's SIGBUS guard, and a program's own SIGBUS handler.
 *
 * A cube is mapped into memory. When another process truncates its file or
 * copies another file over it while it is open, a read of a lost page
 * raises SIGBUS. The library catches that signal for its own mappings: the
 * call that met it fails with HOLAP_ERR_READ ("FILE changed while it was
 * being read"), and so does every later call on that cube (close it, and
 * open the file again to read what it holds now). Cubes of other files are
 * not touched. Replace cubes by rename, and no reader ever meets this.
 *
 * How the guard installs itself: the first holapCubeOpen installs a
 * SIGBUS handler for the process (sigaction, SA_SIGINFO | SA_ONSTACK |
 * SA_NODEFER) and keeps the action it replaces. A SIGBUS that is not a lost
 * page of an open cube's mapping (another fault, a signal sent by kill) is
 * handed to that earlier action, called as the kernel would call it, or,
 * when it was the default, takes the default action: the process ends as
 * it would have without the library. Under SIG_IGN a signal sent by kill
 * is ignored, and a fault, which cannot be ignored, ends the process. A
 * fault that the earlier handler returns from without mending it, met again
 * at once, takes the default action.
 *
 * A program that installs its own SIGBUS handler after the library's (the
 * first holapCubeOpen) takes the signal away from the guard: a truncated
 * cube then ends in that handler. It must do one of:
 *   - call holapGuardInstall() after installing its handler: the guard goes
 *     back on top and hands every SIGBUS that is not its own to the
 *     program's handler; or
 *   - hand the SIGBUS it does not handle to the action that sigaction gave
 *     back when it installed its own (the library's), by calling its
 *     sa_sigaction with the same three arguments.
 * Python's holap package calls holapGuardInstall() before each read, so
 * that faulthandler.enable() (or any handler installed meanwhile) never
 * takes a lost page from the guard. */
#ifndef HOLAP_PUBLIC_GUARD_H
#define HOLAP_PUBLIC_GUARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the guard's handler the process's SIGBUS action, keeping the one it
 * replaces to hand it the signals that are not the guard's. Does nothing
 * when the guard's handler is the action already. Safe from any thread.
 * Returns HOLAP_STATUS_OK, or HOLAP_ERR_FAIL when sigaction fails. */
int holapGuardInstall(void);

#ifdef __cplusplus
}
#endif

#endif
