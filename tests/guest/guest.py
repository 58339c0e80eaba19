"""The guest and the host end of its serial lines, for tests/guest/run.py.

Guest: one QEMU (KVM where it boots, else TCG) running tests/guest/init with a
job appended to the base initramfs; its console (ttyS0) on QEMU's standard
input and output, its human monitor on a unix socket. Vmodem: build/vmodem
on a new pseudo-terminal, which QEMU opens as a host serial line
(-chardev serial), so the rate the guest's driver sets reaches vmodem as the
pty's termios.
"""

import gzip
import io
import os
import re
import socket
import subprocess
import threading
import time

# The kernel the build found (tests/guest/CMakeLists.txt); its modules are in the initramfs.
def _die_with_parent():
    # QEMU and vmodem end with the test, also when ctest kills it at its time-out.
    import ctypes
    import signal
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


KERNEL_RELEASE = os.environ.get("GEV_GUEST_KERNEL") or sorted(os.listdir("/lib/modules"))[-1]


def newc(files):
    """A cpio (newc) archive of {path: (mode, bytes)}."""
    out = io.BytesIO()
    ino = 1
    for name, (mode, data) in list(files.items()) + [("TRAILER!!!", (0, b""))]:
        raw = name.encode() + b"\0"
        head = "070701" + "".join("%08X" % v for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(raw), 0))
        out.write(head.encode() + raw)
        out.write(b"\0" * ((4 - (110 + len(raw)) % 4) % 4))
        out.write(data)
        out.write(b"\0" * ((4 - len(data) % 4) % 4))
        ino += 1
    return gzip.compress(out.getvalue(), 1)


class Vmodem:
    """build/vmodem on a new pseudo-terminal, its byte log kept."""

    def __init__(self, binary, artifacts, name, options, rate=None):
        self.log = os.path.join(artifacts, name + ".vmodem.log")
        self.stderr_path = os.path.join(artifacts, name + ".vmodem.err")
        self.flash = None
        args = [binary, "--pty", "--log", self.log]
        if rate:
            args += ["--rate", str(rate)]
        args += [o for o in options if o]
        for o in options:
            if o.startswith("flash="):
                self.flash = o[len("flash="):]
        self.err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     preexec_fn=_die_with_parent)
        self.pty = self.proc.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            raise RuntimeError("vmodem gave no pty: %r (%s)" % (self.pty, self.stderr_path))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        return self.proc.returncode

    def lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class Guest:
    def __init__(self, accel, base_initrd, artifacts, job, qemu_args, memory=256):
        self.artifacts = artifacts
        self.console_path = os.path.join(artifacts, "console.log")
        self.monitor_path = os.path.join(artifacts, "monitor.sock")
        initrd = os.path.join(artifacts, "initrd.cpio.gz")
        with open(base_initrd, "rb") as f:
            base = f.read()
        with open(initrd, "wb") as f:
            f.write(base + newc({"job.sh": (0o100755, job.encode())}))
        if os.path.exists(self.monitor_path):
            os.unlink(self.monitor_path)
        accel_args = ["-accel", "kvm", "-cpu", "host"] if accel == "kvm" else ["-accel", "tcg"]
        self.args = (["qemu-system-x86_64"] + accel_args +
                     ["-m", str(memory), "-display", "none", "-nic", "none", "-no-reboot",
                      "-nodefaults", "-kernel", "/boot/vmlinuz-" + KERNEL_RELEASE,
                      "-initrd", initrd,
                      "-append", "console=ttyS0 quiet panic=-1 tsc=reliable",
                      "-chardev", "stdio,id=con,signal=off", "-serial", "chardev:con",
                      "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path] + qemu_args)
        self.text = ""
        self.cond = threading.Condition()
        self.log = open(self.console_path, "w")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.mon = None

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            s = chunk.decode(errors="replace").replace("\r", "")
            self.log.write(s)
            self.log.flush()
            with self.cond:
                self.text += s
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def expect(self, pattern, timeout, since=0):
        """The first match of pattern in the console after offset since."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.text, since)
                if m:
                    return m
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise TimeoutError("no %r on the guest's console within %.0f s (%s)" %
                                       (pattern, timeout, self.console_path))
                self.cond.wait(min(left, 0.5))

    def mark(self):
        with self.cond:
            return len(self.text)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def monitor(self, command):
        if self.mon is None:
            for _ in range(100):
                try:
                    self.mon = socket.socket(socket.AF_UNIX)
                    self.mon.connect(self.monitor_path)
                    break
                except OSError:
                    self.mon = None
                    time.sleep(0.1)
            self.mon.settimeout(30)
            self._mon_read()
        self.mon.sendall((command + "\n").encode())
        answer = self._mon_read()
        # The line editor echoes each key; the answer is what follows the last echo.
        answer = answer.rsplit(command, 1)[-1].replace("(qemu) ", "").strip()
        with open(os.path.join(self.artifacts, "monitor.log"), "a") as f:
            f.write("%.3f %s\n%s\n" % (time.monotonic(), command, answer))
        return answer

    def _mon_read(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.mon.recv(65536)
            if not chunk:
                break
            data += chunk
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", data.decode(errors="replace"))
        return text

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.log.close()
