"""qemu's machine protocol (QMP) for scripts/vm/run.py: the events of one run.

qemu listens on a unix socket of the run's own (-qmp unix:PATH,server=on,wait=off); the runner
connects once qemu is up, reads the events next to the console and asks qemu to quit when it
ends a run itself. What ended a run, qemu says: WATCHDOG (a watchdog device of the machine fired,
with its action), then SHUTDOWN with the reason (guest-shutdown: a power-off; guest-reset: a
reset, which -no-reboot turns into the end of qemu; host-qmp-quit: the runner's quit).
"""
import json
import socket
import time


class Qmp:
    """One connection to qemu's QMP socket. Events are kept as (time, name, data), the time in
    seconds of the host's wall clock at which qemu emitted the event (its own timestamp)."""

    def __init__(self, path, proc, timeout=10.0):
        self.events = []
        self._buf = b""
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + timeout
        try:
            # qemu makes the socket while it starts: a few tries, as long as qemu lives.
            while True:
                try:
                    self._sock.connect(path)
                    break
                except (FileNotFoundError, ConnectionRefusedError):
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)
            # Events come only after the capabilities were negotiated.
            self._send({"execute": "qmp_capabilities"})
        except BaseException:
            self._sock.close()
            raise

    def fileno(self):
        return self._sock.fileno()

    def _send(self, message):
        self._sock.sendall(json.dumps(message).encode() + b"\n")

    def read(self):
        """Reads what is there (the socket is ready); False once qemu closed it."""
        try:
            chunk = self._sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return False
        self._buf += chunk
        *complete, self._buf = self._buf.split(b"\n")
        for raw in complete:
            if not raw.strip():
                continue
            message = json.loads(raw)
            if "event" in message:
                stamp = message["timestamp"]
                self.events.append((stamp["seconds"] + stamp["microseconds"] / 1e6, message["event"],
                                    message.get("data", {})))
        return True

    def drain(self, timeout=2.0):
        """Reads the rest after qemu ended: its last events are still in the socket."""
        self._sock.settimeout(timeout)
        try:
            while self.read():
                pass
        except (socket.timeout, OSError):
            pass

    def quit(self):
        """Asks qemu to end now (the runner ends a hung machine itself)."""
        try:
            self._send({"execute": "quit"})
        except OSError:
            pass

    def close(self):
        self._sock.close()


def describe(events):
    """Events as one line for the report; their times are seconds since the run's start."""
    if not events:
        return "none"
    parts = []
    for stamp, name, data in events:
        detail = ", ".join(f"{k}={v}" for k, v in data.items() if k in ("action", "reason"))
        parts.append(f"{name}{f' ({detail})' if detail else ''} at {stamp:.1f} s")
    return "; ".join(parts)
