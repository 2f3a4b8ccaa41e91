"""Every wait in the end-to-end tests is for a condition, with a bound."""
import time


# How long the program under test may take for one visible step (its window, a frame, a
# request, its exit): the emulated 32-bit program beside other test runs has taken over
# two minutes where a quiet machine takes seconds. A wait returns as soon as its condition
# holds, so only a failing test pays for the margin.
PATIENCE = 300


class Timeout(AssertionError):
    pass


def wait_for(condition, timeout: float, what: str, interval: float = 0.1):
    """Polls condition() until it returns something truthy, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)
