"""Ctrl-C delivered to the main thread while a native call runs."""
import contextlib
import signal


@contextlib.contextmanager
def interrupt_main_after(seconds):
    """Raises KeyboardInterrupt in the main thread `seconds` from now, as a
    terminal's Ctrl-C would: the operating system delivers a timer signal
    while the native call holds the interpreter lock, and the call must
    notice it. Cancelled when the block ends first."""
    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
