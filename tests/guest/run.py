#!/usr/bin/env python3
"""gev on a real kernel's serial drivers: a Linux guest in QEMU, gev inside,
vmodem on the host end of the guest's line. One case a run:

  run.py accel  BUILD ARTIFACTS        KVM where it boots, else TCG (written to a file)
  run.py line   BUILD ARTIFACTS 8250|usb   downloads, XOFF, termios, latency timer
  run.py unplug BUILD ARTIFACTS        the USB adapter removed mid-transfer and in the erase
  run.py fleet  BUILD ARTIFACTS        gev-fleet --watch, four adapters on a hub

The guest's console, gev's output and trace summaries and vmodem's logs go to
ARTIFACTS, which is kept (and named) when a check fails and removed otherwise.
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest import Guest, Vmodem  # noqa: E402

FRAME_115200 = 10 / 115200  # seconds a byte takes on the wire
WINDOW = 16  # bytes gev lets be on their way to the device (docs/usage.md, "The window")
UART_FIFO = 16  # the 16550A's transmit FIFO, beyond what TIOCOUTQ counts
# QEMU's FT232 hands each bulk-out packet to its chardev as it comes: no FIFO
# of its own to count (a real one holds up to 128 or 256 bytes).

# The helpers every job has. The console is the job's input: each line from
# the host is run by the shell, and "@@ done" follows it. gev's standard input
# is /dev/null so that it never reads the console; its standard error goes
# through a reader that stamps each line with the guest's uptime.
JOB_PRELUDE = r'''
up() { cut -d' ' -f1 /proc/uptime; }
show() { echo "@@ file $1"; cat "$1" 2>/dev/null; echo "@@ end $1"; }
state() {  # NAME DEV: the port's termios and, for USB, the latency timer
  echo "@@ state $1 stty $(stty -g -F "$2" 2>/dev/null)"
  stty -a -F "$2" 2>/dev/null | tr '\n' ' ' | sed "s/^/@@ state $1 sttya /"; echo
  t=/sys/class/tty/${2#/dev/}/device/latency_timer
  [ -f "$t" ] && echo "@@ state $1 latency $(cat "$t")"
  true
}
start_gev() {  # ID DEV RATE [VAR=VALUE...]
  id=$1 dev=$2 rate=$3; shift 3
  rm -f /tmp/$id.errp; mkfifo /tmp/$id.errp
  (while IFS= read -r l; do echo "$(up) $l"; done < /tmp/$id.errp > /tmp/$id.err) &
  echo $! > /tmp/$id.reader
  env GEV_COM1=none GEV_COM2=$dev "$@" gev /q /b=$rate < /dev/null > /tmp/$id.out 2> /tmp/$id.errp &
  echo $! > /tmp/$id.pid
  echo "@@ started $id $(up)"
}
wait_gev() {  # ID [SECONDS]: its exit code and the uptime it ended at
  pid=$(cat /tmp/$1.pid) n=0
  while :; do
    s=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)
    [ -z "$s" ] || [ "$s" = Z ] && break
    [ $n -ge $((${2:-600} * 50)) ] && { echo "@@ still $1 $(up)"; kill -KILL $pid; break; }
    usleep 20000; n=$((n + 1))
  done
  wait $pid; rc=$?; t=$(up)
  wait $(cat /tmp/$1.reader)
  echo "@@ exit $1 $rc $t"
  show /tmp/$1.out; show /tmp/$1.err
}
summary() {  # ID: gev-trace's summary of its trace
  gev-trace summary /tmp/$1.trace > /tmp/$1.summary 2>&1; show /tmp/$1.summary
}
wait_dev() {  # PATH [SECONDS]
  n=0; while [ ! -e "$1" ] && [ $n -lt $((${2:-30} * 10)) ]; do usleep 100000; n=$((n + 1)); done
  [ -e "$1" ] && echo "@@ there $1" || echo "@@ missing $1"
}
# printk's clock against /proc/uptime's, read side by side.
clocks() { echo "@@ clocks" > /dev/kmsg; echo "@@ uptime $(up)"; dmesg | grep '@@ clocks' | tail -1; }
echo "@@ ready"
while IFS= read -r line; do eval "$line"; echo "@@ done"; done
'''


class Case:
    def __init__(self, build, artifacts, name):
        self.build = os.path.abspath(build)
        self.artifacts = os.path.abspath(artifacts)
        if os.path.isdir(self.artifacts):
            shutil.rmtree(self.artifacts)
        os.makedirs(self.artifacts)
        self.name = name
        self.failures = []
        self.vmodem = os.path.join(self.build, "vmodem")
        self.gev = os.path.join(self.build, "gev")
        self.initrd = os.path.join(self.build, "tests", "guest", "initramfs.cpio.gz")
        self.accel, why = read_accel(self.build)
        self.guest = None
        self.modems = []
        self.started = time.monotonic()
        self.say("guest %s: QEMU with %s (%s)" % (name, self.accel, why))

    def say(self, text):
        print(text, flush=True)

    def check(self, ok, what):
        self.say(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            self.failures.append(what)
        return ok

    def path(self, name):
        return os.path.join(self.artifacts, name)

    def modem(self, name, options, rate=115200):
        m = Vmodem(self.vmodem, self.artifacts, name, options, rate=rate)
        self.modems.append(m)
        return m

    def boot(self, qemu_args, memory=384):
        self.guest = Guest(self.accel, self.initrd, self.artifacts, JOB_PRELUDE, qemu_args, memory)
        self.guest.expect(r"^@@ ready", 120)

    # One command to the guest's shell; what it printed up to "@@ done".
    def sh(self, command, timeout=120):
        start = self.guest.mark()
        self.guest.send(command)
        m = self.guest.expect(r"^@@ done$", timeout, start)
        return self.guest.text[start:m.start()]

    def file(self, output, path):
        m = re.search(r"^@@ file %s\n(.*?)^@@ end %s$" % (re.escape(path), re.escape(path)),
                      output, re.S | re.M)
        return m.group(1) if m else ""

    def state(self, name, dev):
        out = self.sh("state %s %s" % (name, dev))
        s = {}
        for key, value in re.findall(r"^@@ state %s (\w+) ?(.*)$" % name, out, re.M):
            s[key] = value.strip()
        return s

    def virtual_flash(self, name, options, rate):
        flash = self.path(name + ".virtual.flash")
        env = dict(os.environ, GEV_CLOCK="virtual", GEV_COM1="none",
                   GEV_COM2="modem:" + ":".join(options + ["flash=" + flash]))
        r = subprocess.run([self.gev, "/q", "/b=%d" % rate], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=300)
        return r.returncode, r.stdout, flash

    def finish(self):
        if self.guest:
            self.guest.stop()
        for m in self.modems:
            m.stop()
        took = time.monotonic() - self.started
        if self.failures:
            self.say("guest %s: %d check(s) failed in %.0f s; the guest's console, gev's output "
                     "and vmodem's logs are kept in %s" % (self.name, len(self.failures), took,
                                                         self.artifacts))
            return 1
        self.say("guest %s: every check passed in %.0f s" % (self.name, took))
        shutil.rmtree(self.artifacts, ignore_errors=True)
        return 0


def read_accel(build):
    """guest.accel's choice and its reason."""
    try:
        with open(os.path.join(build, "tests", "guest", "accel")) as f:
            choice, _, why = f.read().strip().partition(" ")
            return (choice, why) if choice in ("kvm", "tcg") else ("tcg", "no choice made")
    except FileNotFoundError:
        return "tcg", "guest.accel has not run"


def same_flash(a, b):
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except FileNotFoundError:
        return False


def log_events(modem):
    """vmodem's byte log as (time in s, 'rx'|'tx', byte)."""
    out = []
    for line in modem.lines():
        p = line.split()
        if len(p) >= 3 and p[1] in ("rx", "tx"):
            out.append((int(p[0]) / 1e9, p[1], int(p[2], 16)))
    return out


def after_each_xoff(events):
    """The bytes vmodem received after each XOFF it sent, up to its XON."""
    counts, n = [], None
    for _, d, b in events:
        if d == "tx" and b == 0x13:
            n = 0
        elif d == "tx" and b == 0x11 and n is not None:
            counts.append(n)
            n = None
        elif d == "rx" and n is not None:
            n += 1
    return counts


def erase_round_trip(events):
    """Seconds from each erase-done status (22) vmodem sent to the next byte it
    received: the line's round trip through the guest and gev, at the host end."""
    trips, sent = [], None
    for t, d, b in events:
        if d == "tx" and b == 0x16:
            sent = t
        elif d == "rx" and sent is not None:
            trips.append(t - sent)
            sent = None
    return trips


def rx_count_after(modem, status):
    """Bytes received since the first time vmodem sent the status byte, or -1."""
    n = -1
    for _, d, b in log_events(modem):
        if n < 0 and d == "tx" and b == status:
            n = 0
        elif n >= 0 and d == "rx":
            n += 1
    return n


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def parse_exit(output, gid):
    m = re.search(r"^@@ exit %s (\d+) ([\d.]+)$" % gid, output, re.M)
    return (int(m.group(1)), float(m.group(2))) if m else (None, None)


# ---------------------------------------------------------------------------
# accel: KVM where it boots (a guest that prints its first line within the
# limit), else TCG.

def case_accel(build, artifacts):
    os.makedirs(artifacts, exist_ok=True)
    initrd = os.path.join(build, "tests", "guest", "initramfs.cpio.gz")
    choice, why = "tcg", "no /dev/kvm to use"
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        g = Guest("kvm", initrd, artifacts, 'echo "@@ kvm-ok"\n', [], 128)
        try:
            g.expect(r"^@@ kvm-ok", 20)
            choice, why = "kvm", "KVM booted the guest"
        except TimeoutError:
            why = "a KVM guest did not reach its init within 20 s"
        g.stop()
    with open(os.path.join(build, "tests", "guest", "accel"), "w") as f:
        f.write("%s %s\n" % (choice, why))
    print("guest accel: %s (%s)" % (choice, why))
    shutil.rmtree(artifacts, ignore_errors=True)
    return 0


# ---------------------------------------------------------------------------
# line: one driver, a fresh modem (and for USB a fresh adapter) for each run.

class Line:
    """The guest's serial line under test and the host's end of it."""

    def __init__(self, case, driver):
        self.case, self.driver = case, driver
        self.dev = "/dev/ttyS1" if driver == "8250" else "/dev/ttyUSB0"
        self.plugged = False
        self.n = 0  # adapters plugged so far: u0, u1, ... on chardevs c0, c1, ...

    def qemu_args(self, first):
        if self.driver == "8250":
            return ["-chardev", "serial,id=c0,path=" + first.pty, "-serial", "chardev:c0"]
        return ["-device", "qemu-xhci,id=xhci",
                "-chardev", "serial,id=c0,path=" + first.pty,
                "-device", "usb-serial,id=u0,chardev=c0,bus=xhci.0"]

    def plug(self, modem):
        """Puts modem on the line: a new host end for the 8250, a new adapter for USB."""
        c = self.case
        if self.n == 0:
            self.n = 1  # the first is on QEMU's command line
        elif self.driver == "8250":
            c.guest.monitor("chardev-change c0 serial,path=%s" % modem.pty)
        else:
            if self.plugged:
                self.unplug()
            cid = "c%d" % self.n
            c.guest.monitor("chardev-add serial,id=%s,path=%s" % (cid, modem.pty))
            c.guest.monitor("device_add usb-serial,id=u%d,chardev=%s,bus=xhci.0" % (self.n, cid))
            self.n += 1
        self.plugged = True
        out = c.sh("wait_dev %s" % self.dev)
        if self.driver == "usb":
            # The driver's own settings are made once the port is registered.
            c.sh("usleep 300000")
        return "@@ there" in out

    def unplug(self, then_remove=True):
        """Removes the adapter; with then_remove, waits for the guest to see it
        go and frees its chardev (which ends its vmodem)."""
        c = self.case
        n = self.n - 1
        c.guest.monitor("device_del u%d" % n)
        self.plugged = False
        if then_remove:
            self.forget()

    def forget(self):
        c = self.case
        wait_for(lambda: "@@ gone" in c.sh("[ -e %s ] && echo @@ here || echo @@ gone" % self.dev),
                 30, 0.2)
        c.guest.monitor("chardev-remove c%d" % (self.n - 1))

    def set_state(self):
        # Settings gev does not use, so that a port left as gev set it shows.
        cmd = "stty -F %s 19200 cs7 parenb -icanon -echo ixon ixoff -opost" % self.dev
        if self.driver == "usb":
            # The latency timer an FTDI adapter comes with (the emulated one
            # reports 0): left at 16 ms for gev to find.
            cmd += "; echo 16 > /sys/class/tty/ttyUSB0/device/latency_timer"
        self.case.sh(cmd)


def case_line(build, artifacts, driver):
    c = Case(build, artifacts, "line-" + driver)
    line = Line(c, driver)
    try:
        run_line(c, line)
    except (TimeoutError, OSError, RuntimeError) as e:
        c.check(False, "the guest ran every step (%s)" % e)
    return c.finish()


def compare_states(c, before, after, what):
    same = bool(before.get("stty")) and before.get("stty") == after.get("stty")
    c.check(same, "%s: termios as before%s" % (
        what, "" if same else " (stty -a before: %s; after: %s)" % (before.get("sttya"),
                                                                   after.get("sttya"))))
    if "latency" in before:
        c.check(before.get("latency") == after.get("latency"),
                "%s: latency_timer as before (%s, then %s)" % (what, before.get("latency"),
                                                              after.get("latency")))


def run_line(c, line):
    dev = line.dev
    # 1. A whole download at 115,200 bit/s to a modem slower than the line
    #    (150 us a byte against 87 us a frame): it pauses gev with XOFF some
    #    hundreds of times. gev's trace and vmodem's log count what came
    #    after each XOFF.
    slow = ["program=150"]
    m1 = c.modem("whole", slow + ["flash=" + c.path("whole.flash")])
    c.boot(line.qemu_args(m1))
    c.check(line.plug(m1), "%s is there" % dev)
    c.say(c.sh("clocks").strip())
    line.set_state()
    before = c.state("before", dev)
    c.say("before: %s" % before.get("sttya"))
    c.sh("start_gev whole %s 115200 GEV_TRACE=/tmp/whole.trace" % dev)
    # Halfway, the port as gev has it (the latency timer gev asked for).
    wait_for(lambda: rx_count_after(m1, 0x16) > 20000, 300, 0.2)
    during = c.state("during", dev)
    out = c.sh("wait_gev whole", 600)
    rc, _ = parse_exit(out, "whole")
    screen = c.file(out, "/tmp/whole.out")
    err = c.file(out, "/tmp/whole.err")
    c.check(rc == 0, "whole download at 115200: exit %s (0)" % rc)
    c.check("Modem reports successful download!" in screen,
            "whole download: the screen of success (%s)" % screen.strip().splitlines()[-1:])
    after = c.state("after-success", dev)
    compare_states(c, before, after, "after success")
    if line.driver == "usb":
        # gev asks the driver for low latency; ftdi_sio takes it and shows
        # 1 ms in sysfs while gev holds the port.
        c.check(during.get("latency") == "1",
                "during the download: latency_timer %s (low latency granted: 1)" %
                during.get("latency"))
    check_latency_words(c, line, err, during)
    summ = c.file(c.sh("summary whole", 300), "/tmp/whole.summary")
    with open(c.path("whole.summary"), "w") as f:
        f.write(summ)
    with open(c.path("whole.err"), "w") as f:
        f.write(err)
    m1.stop()
    code, vscreen, vflash = c.virtual_flash("whole", slow, 115200)
    c.check(code == 0, "the virtual run with the same modem: exit %d" % code)
    c.check(same_flash(m1.flash, vflash),
            "whole download: the modem's flash equals the virtual run's (%s, %s)" %
            (m1.flash, vflash))
    check_xoff(c, line, m1, summ)

    # 2. At 9,600 bit/s: a whole download takes some 6 minutes under TCG, so
    #    the loader alone: the modem code's erase fails (erase-error, 27) and
    #    the run ends there, with the loader programmed. A failure through a
    #    vmodem fault, too.
    short = ["erase=0.5", "target=code", "fault=erase-error"]
    m2 = c.modem("loader9600", short + ["flash=" + c.path("loader9600.flash")], rate=9600)
    c.check(line.plug(m2), "%s is there for the run at 9600" % dev)
    line.set_state()
    before = c.state("before-failure", dev)
    c.sh("start_gev loader9600 %s 9600" % dev)
    out = c.sh("wait_gev loader9600", 600)
    rc, _ = parse_exit(out, "loader9600")
    screen = c.file(out, "/tmp/loader9600.out")
    c.check(rc == 27 and "ERROR(27)" in screen,
            "loader at 9600 then a failed erase: exit %s (27), %s" %
            (rc, screen.strip().splitlines()[-1:]))
    after = c.state("after-failure", dev)
    compare_states(c, before, after, "after a failure")
    m2.stop()
    code, _, vflash = c.virtual_flash("loader9600", short, 9600)
    c.check(code == 27, "the virtual run at 9600: exit %d (27)" % code)
    c.check(same_flash(m2.flash, vflash),
            "loader at 9600: the modem's flash equals the virtual run's")

    # 3. SIGTERM and SIGQUIT mid-transfer: a slow flash, so the loader's
    #    transfer is under way for seconds when the signal comes.
    for sig in ("TERM", "QUIT"):
        gid = "sig" + sig.lower()
        m = c.modem(gid, ["erase=0.5", "program=400"])
        c.check(line.plug(m), "%s is there for SIG%s" % (dev, sig))
        line.set_state()
        before = c.state("before-" + gid, dev)
        c.sh("start_gev %s %s 115200" % (gid, dev))
        transfer = wait_for(lambda: rx_count_after(m, 0x16) > 1000, 120, 0.05)
        c.check(transfer, "SIG%s: the loader's transfer was under way" % sig)
        c.sh("kill -%s $(cat /tmp/%s.pid)" % (sig, gid))
        out = c.sh("wait_gev %s 60" % gid, 120)
        rc, _ = parse_exit(out, gid)
        err = c.file(out, "/tmp/%s.err" % gid)
        c.check("ended by SIG%s" % sig in err or rc == 128 + {"TERM": 15, "QUIT": 3}[sig],
                "SIG%s mid-transfer ended gev: exit %s, %s" % (sig, rc, err.strip()))
        after = c.state("after-" + gid, dev)
        compare_states(c, before, after, "after SIG%s mid-transfer" % sig)
        m.stop()


def check_latency_words(c, line, err, during):
    """What gev says about the adapter's latency, against what the port showed."""
    words = [l for l in err.splitlines() if "latency" in l]
    for l in words:
        c.say("gev said: " + l)
    if line.driver == "8250":
        c.check(not words, "8250: no word about latency (a UART has no latency timer)")
        return
    if during.get("latency") == "1":
        # Granted: nothing to warn of, unless the answers came late all the
        # same, which gev then says with the lateness it measured.
        late = [l for l in words if "reached gev at least" in l]
        c.check(not words or late == words,
                "usb: low latency granted, so no word but measured lateness (%s)" % words)
        c.check(all("latency timer to 1 ms" in l and "/sys/bus/usb-serial/devices/" in l
                    for l in words), "usb: each latency line says what to do")
    else:
        c.check(any("its latency timer is %s ms" % during.get("latency") in l and
                    "latency timer to 1 ms" in l for l in words),
                "usb: a latency timer left at %s ms is said" % during.get("latency"))


def check_xoff(c, line, modem, summ):
    events = log_events(modem)
    afters = after_each_xoff(events)
    trips = erase_round_trip(events)
    c.check(len(afters) >= 50, "the slow modem paused gev with XOFF %d times" % len(afters))
    m = re.search(r"bytes after an XOFF: at most (\d+)", summ)
    dm = re.search(r"on the device: at most (\d+) bytes after an XOFF", summ)
    pauses = re.findall(r"bytes after the XOFF: (\d+)(?:, on the device: (\d+))?", summ)
    c.check(m is not None and dm is not None and len(pauses) > 0,
            "gev's trace summary gives the bytes after each XOFF, on the device too")
    if m and dm:
        most_uart = int(m.group(1))
        most_dev = int(dm.group(1))
        # gev's UART sends at most the byte in its shift register and the
        # next once gev has read the XOFF; on the device the window.
        c.check(most_uart <= 2, "gev's trace: at most %d bytes after an XOFF from gev's UART (<= 2)"
                % most_uart)
        c.check(most_dev <= WINDOW + 2,
                "gev's trace: at most %d bytes on the device after an XOFF (<= window 16 + 2)" %
                most_dev)
    # At the host end the tail also holds what was in flight both ways: the
    # XOFF on its way to gev (vmodem's pty, QEMU, the guest's driver and tty
    # layer) and gev's bytes on their way back. The round trip from the
    # erase's status 22 to gev's first record byte measures that path, gev's
    # own reaction included, at this host's load (1.2-3.1 ms seen on two
    # busy cores under TCG). Generous: four times the longest one, and at
    # least 10 ms (a host that wakes QEMU's or vmodem's thread a few ms late
    # now and then), in frames, plus the window and the chip's FIFO; still
    # well under what a line end that ignored the XOFF would let through.
    fifo = UART_FIFO if line.driver == "8250" else 0
    trip = max(max(trips) if trips else 0, 0.0025)
    transit = max(4 * trip, 0.010)
    bound = WINDOW + fifo + int(transit / FRAME_115200) + 4
    most = max(afters) if afters else -1
    c.say("host end: most %d bytes after an XOFF (median %d), round trip %s ms" %
          (most, sorted(afters)[len(afters) // 2] if afters else -1,
           ", ".join("%.2f" % (t * 1e3) for t in trips)))
    c.check(0 <= most <= bound and most <= 256,
            "vmodem's log: at most %d bytes after an XOFF (<= %d: window %d + FIFO %d + %.1f ms "
            "in transit, from the measured round trip; and under the 256 the modem's buffer "
            "leaves above its XOFF mark)" % (most, bound, WINDOW, fifo, transit * 1e3))


# ---------------------------------------------------------------------------
# unplug: the USB adapter removed (QEMU's device_del) mid-transfer and during
# the erase. Measured in the guest, on one clock: the kernel's disconnect
# (printk's stamp on "USB disconnect"), gev's "lost" line (stamped by the job
# as it comes) and gev's exit.

# gev ends at once on a lost device: within this of the kernel's disconnect.
# The driver hangs the port up as it logs the disconnect, so gev's next poll
# sees it; the rest is gev's orderly end and the guest's scheduling under
# TCG (a whole gev start to end takes a few hundred ms there).
LOST_EXIT_S = 1.0
# How long the guest waits for gev after the unplug before it ends it (a gev
# that takes the 30 s and more of a read time-out is reported, not waited for).
UNPLUG_WAIT_S = float(os.environ.get("GEV_GUEST_UNPLUG_WAIT", "20"))


NEEDS_LOST_CHANGE = ("gev should end at once on a lost device (the machine goes on on the "
                     "virtual clock); GEV_GUEST_UNPLUG_WAIT=150 measures how late it ends")


def printk_offset(c):
    """printk's clock less /proc/uptime's, from the job's side-by-side read."""
    out = c.sh("clocks")
    u = re.search(r"^@@ uptime ([\d.]+)", out, re.M)
    k = re.search(r"^\[\s*([\d.]+)\] @@ clocks", out, re.M)
    return float(k.group(1)) - float(u.group(1)) if u and k else 0.0


def case_unplug(build, artifacts):
    c = Case(build, artifacts, "unplug-usb")
    line = Line(c, "usb")
    try:
        cases = [("transfer", ["erase=0.5", "program=400"], 0x16, 1000),
                 ("erase", ["erase=5"], 0x15, 0)]
        first = None
        for name, options, status, after in cases:
            m = c.modem("unplug-" + name, options)
            if first is None:
                first = m
                c.boot(line.qemu_args(m))
                offset = printk_offset(c)
                c.say("printk's clock - uptime: %+.3f s" % offset)
            c.check(line.plug(m), "/dev/ttyUSB0 is there (unplug in the %s)" % name)
            gid = "unplug" + name
            c.sh("dmesg -c > /dev/null; start_gev %s /dev/ttyUSB0 115200" % gid)
            c.check(wait_for(lambda: rx_count_after(m, status) > after, 120, 0.02),
                    "%s: vmodem saw the download reach it" % name)
            line.unplug(then_remove=False)
            out = c.sh("wait_gev %s %d" % (gid, UNPLUG_WAIT_S), UNPLUG_WAIT_S + 60)
            rc, t_exit = parse_exit(out, gid)
            err = c.file(out, "/tmp/%s.err" % gid)
            dm = c.sh("dmesg | grep -m1 'USB disconnect'")
            d = re.search(r"^\[\s*([\d.]+)\] usb \S+: USB disconnect", dm, re.M)
            lost = re.search(r"^([\d.]+) gev: lost /dev/ttyUSB0", err, re.M)
            c.check(d is not None, "%s: the guest's kernel logged the disconnect" % name)
            c.check(lost is not None, "%s: gev said it lost the device (%s)" % (name, err.strip()))
            if d and t_exit is not None:
                t_disc = float(d.group(1)) - offset
                if lost:
                    c.check(float(lost.group(1)) - t_disc <= LOST_EXIT_S,
                            "%s: the `gev: lost` line %.2f s after the disconnect (<= %.1f)" %
                            (name, float(lost.group(1)) - t_disc, LOST_EXIT_S))
                ended = "@@ still" not in out
                took = t_exit - t_disc
                ok = c.check(rc == 13 and ended and took <= LOST_EXIT_S,
                             "%s: exit %s %.2f s after the disconnect (13 within %.1f s)%s" %
                             (name, rc, took, LOST_EXIT_S,
                              "" if ended else "; still running after %.0f s, ended by the test"
                              % UNPLUG_WAIT_S))
                if not ok:
                    c.say(NEEDS_LOST_CHANGE)
            line.forget()
            m.stop()
    except (TimeoutError, OSError, RuntimeError) as e:
        c.check(False, "the guest ran every step (%s)" % e)
    return c.finish()


# ---------------------------------------------------------------------------
# fleet: gev-fleet --watch in the guest on /dev/serial/by-id (the init's mdev
# makes the links, tests/guest/by-id), four adapters plugged one by one into
# a hub, the second pulled mid-flash.

def case_fleet(build, artifacts):
    c = Case(build, artifacts, "fleet-usb")
    try:
        run_fleet(c)
    except (TimeoutError, OSError, RuntimeError) as e:
        c.check(False, "the guest ran every step (%s)" % e)
    return c.finish()


def run_fleet(c):
    units = 4
    pulled = 2
    modems = [c.modem("unit%d" % i, ["flash=" + c.path("unit%d.flash" % i)])
              for i in range(1, units + 1)]
    c.boot(["-device", "qemu-xhci,id=xhci", "-device", "usb-hub,id=hub,bus=xhci.0,port=1"],
           memory=512)
    c.sh("mkdir -p /dev/serial/by-id /tmp/fleet; cd /tmp/fleet; "
         "gev-fleet --rate 115200 --db /tmp/fleet/fleet.db --traces /tmp/fleet/traces "
         "--watch /dev/serial/by-id < /dev/null > /tmp/fleet/out 2>&1 & "
         "echo $! > /tmp/fleet/pid; cd /")
    for i, m in enumerate(modems, 1):
        c.guest.monitor("chardev-add serial,id=f%d,path=%s" % (i, m.pty))
        c.guest.monitor("device_add usb-serial,id=u%d,chardev=f%d,bus=xhci.0,port=1.%d,"
                        "serial=UNIT%d" % (i, i, i, i))
        # One by one: the next once this one's download has begun.
        c.check(wait_for(lambda: rx_count_after(m, 0x15) >= 0, 120, 0.1),
                "unit %d: its modem was reached" % i)
        if i == pulled:
            c.check(wait_for(lambda: rx_count_after(m, 0x16) > 20000, 300, 0.1),
                    "unit %d: its modem code was on its way" % i)
            c.guest.monitor("device_del u%d" % i)
            # The next one once the guest's hub has seen this one go.
            gone = "[ -e /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_UNIT%d-if00-port0 ] || " \
                   "echo @@ gone" % i
            c.check(wait_for(lambda: "@@ gone" in c.sh(gone), 30, 0.2),
                    "unit %d: its by-id link went away" % i)
    def ended():
        m = re.search(r"^@@ ended (\d+)", c.sh("echo \"@@ ended $(grep -c ' end ' /tmp/fleet/out)\""),
                      re.M)
        return int(m.group(1)) if m else 0
    c.check(wait_for(lambda: ended() >= units, 600, 1.0), "every unit ended")
    with open(c.path("dmesg"), "w") as f:
        f.write(c.sh("dmesg"))
    c.sh("kill -INT $(cat /tmp/fleet/pid); wait $(cat /tmp/fleet/pid); echo \"@@ fleet $?\"", 120)
    out = c.file(c.sh("show /tmp/fleet/out"), "/tmp/fleet/out")
    with open(c.path("fleet.out"), "w") as f:
        f.write(out)
    csv = c.file(c.sh("gev-fleet report --db /tmp/fleet/fleet.db --csv > /tmp/fleet/csv; "
                      "show /tmp/fleet/csv"), "/tmp/fleet/csv")
    with open(c.path("fleet.csv"), "w") as f:
        f.write(csv)
    import csv as csvmod
    rows = list(csvmod.DictReader(csv.splitlines()))
    c.check(len(rows) == units, "the record holds %d rows (%d)" % (units, len(rows)))
    for i, m in enumerate(modems, 1):
        name = "usb-QEMU_QEMU_USB_SERIAL_UNIT%d-if00-port0" % i
        row = [r for r in rows if r.get("unit") == name]
        r = row[0] if row else {}
        if i == pulled:
            c.check(r.get("status") == "13" and "gev: lost " + "/dev/serial/by-id/" + name
                    in r.get("message", "") and "unplugged" in r.get("message", ""),
                    "unit %d, pulled mid-flash: a row with status 13 naming it lost (%s)" % (i, r))
            # The stage it was lost in: gev-fleet's "lost during STAGE" line as
            # gev said it, and the row's "(lost its device ... during STAGE".
            # (After the loss gev runs the rest of the program on the virtual
            # clock, so later stage lines may follow at once.)
            lost = re.findall(r"^\S+ %s \S+ lost during (.+)$" % re.escape(name), out, re.M)
            stage = lost[-1] if lost else None
            if not c.check(stage == "modem code",
                           "unit %d: the line says it was lost during modem code (%s)"
                           % (i, stage)):
                c.say(NEEDS_LOST_CHANGE)
            c.check("during modem code (phase 2)" in r.get("message", ""),
                    "unit %d: its row says it was lost during modem code" % i)
        else:
            c.check(r.get("status") == "0", "unit %d: a row with status 0 (%s)" % (i, r))
    for m in modems:
        c.guest.monitor("chardev-remove f%d" % (modems.index(m) + 1))
        m.stop()
    code, _, vflash = c.virtual_flash("fleet", [], 115200)
    for i, m in enumerate(modems, 1):
        if i != pulled:
            c.check(same_flash(m.flash, vflash), "unit %d: its flash equals the virtual run's" % i)


# ---------------------------------------------------------------------------

def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    what, build, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    if what == "accel":
        return case_accel(build, artifacts)
    if what == "line":
        return case_line(build, artifacts, sys.argv[4])
    if what == "unplug":
        return case_unplug(build, artifacts)
    if what == "fleet":
        return case_fleet(build, artifacts)
    print("run.py: unknown case %s" % what, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
