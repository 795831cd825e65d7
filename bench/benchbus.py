"""What the benchmark scripts share: the tests' private bus
(tests/support/bustest.py) with the limits that deep pipelines need, and
the error that says a figure could not be taken."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "support"))

import bustest  # noqa: E402
from bustest import read_line, stop_process  # noqa: E402

__all__ = ["Failure", "LIMITS", "PrivateBus", "read_line", "stop_process"]


class Failure(Exception):
    """A figure could not be taken; the message says why."""


# A bus's built-in limits allow 128 pending replies per connection, fewer
# than the pipelines of bench/store.py keep in flight; the sizes are raised
# so that no large list is refused, and a reply still pending after five
# minutes ends in an error rather than a hung run.
LIMITS = {
    "max_incoming_bytes": 1000000000,
    "max_outgoing_bytes": 1000000000,
    "max_message_size": 1000000000,
    "max_replies_per_connection": 50000,
    "reply_timeout": 300000,
}


class PrivateBus(bustest.PrivateBus):
    """A dbus-daemon with LIMITS, in a new folder under @workdir (under
    $TMPDIR when None) that stop() removes."""

    def __init__(self, workdir=None):
        self.folder = tempfile.mkdtemp(prefix="bus-", dir=workdir)
        try:
            super().__init__(self.folder, limits=LIMITS)
        except RuntimeError as e:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise Failure(str(e)) from None

    def stop(self):
        super().stop()
        shutil.rmtree(self.folder, ignore_errors=True)
