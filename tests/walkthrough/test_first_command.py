"""The README's first command, `bash scripts/run.sh`, on a terminal: it opens
the query console on the sample cube, answers a query and leaves no
temporary file behind.

It runs the real script in the checkout, as a newcomer does; after the
test command's own build, its build step has nothing left to do."""

import os
import pathlib
import pty
import select
import signal
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIMEOUT = 600


class Terminal:
    """A program on a pseudo-terminal, read until a text shows up."""

    def __init__(self, argv, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvp(argv[0], argv)
        self.screen = b""

    def wait_for(self, text, deadline):
        while text.encode() not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} on the terminal; it shows:\n{self.screen.decode(errors='replace')}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the program ended before {text!r}:\n{self.screen.decode(errors='replace')}")
                self.screen += chunk

    def type(self, text):
        os.write(self.fd, text.encode())

    def finish(self, deadline):
        """The exit status, once the program has ended (killed past the deadline)."""
        while True:
            try:
                ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
                if ready and os.read(self.fd, 65536):
                    continue
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError("the program did not end")
            time.sleep(0.05)


def test_run_sh_opens_the_console_and_answers_a_query():
    if os.environ.get("HOLAP_SKIP_RUN_SH"):
        pytest.skip("HOLAP_SKIP_RUN_SH is set")
    deadline = time.monotonic() + TIMEOUT
    terminal = Terminal(["bash", "scripts/run.sh"], ROOT)
    terminal.wait_for("Printing File Header....", deadline)
    terminal.wait_for("Dimension   0 : ", deadline)
    terminal.type("5\n")
    terminal.wait_for("Dimension   1 : ", deadline)
    terminal.type("5\n")
    terminal.wait_for("Dimension   2 : ", deadline)
    terminal.type("5\n")
    terminal.wait_for("Cell Value:  1111", deadline)
    terminal.wait_for("Do you want to continue? (Y/N) :", deadline)
    terminal.type("N\n")
    assert terminal.finish(deadline) == 0
    screen = terminal.screen.decode(errors="replace")
    assert "Segmentation fault" not in screen
    assert "numDimensions: 3" in screen
    leftovers = [path.name for path in (ROOT / "sample").iterdir() if ".tmp-" in path.name]
    assert leftovers == [], f"run.sh left {leftovers}"
