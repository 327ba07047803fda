#!/usr/bin/env python3
"""Benchmark of the tool on the sandbox web client with real Chromium.

Each scenario runs the release binary several times under /usr/bin/time and
reports medians: wall time, the fixed sleeps that the printed lines show
the run went through ("floor"), the sandbox's configured delays, the tool's
own overhead (wall - floor - delays - browser start), its CPU time and its
peak resident memory. /usr/bin/time counts the children that the tool
reaps (the clean-up shell, ChromeDriver), so CPU and memory are read from
/proc for the tool's process alone, sampled until it exits.

With --compare PATH, every sample is taken with both binaries in turn (the
one under test first), so that both see the same load, and a second table
compares them scenario by scenario. --modes does the same with one binary
in its two wait modes (QUILLOMAT_WAITS fixed, then adaptive); the adaptive
runs have no fixed sleeps, so their floor is 0 and their overhead is the
whole wall time less the sandbox's delays.

Usage: bench/run.sh [--runs N] [--only a,b,...] [--compare PATH | --modes]
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

PHONE = "9876543210"
CONTACT = "919876543210"
TEXT_DELAY_MS = 300
DELIVERY_DELAY_MS = 1000
JITTER_MS = 1500
# The jitter page shows other contacts while its list has not filtered.
JITTER_CONTACTS = [{"phone": "91981234%04d" % i, "name": "Other %d" % i} for i in range(4)]
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# Fixed sleeps on the tool's paths, keyed by the line that shows the run
# took the step.
SLEEPS = [
    ("Typed ", 2.0),                                  # search results filter
    ("Pressing ENTER on search box...", 1.0),
    ("Clicking matching search result backup...", 1.0),
    ("Internal navigation success.", 0.1),            # search-box click
    ("Canvas detected. Waiting for it to settle...", 2.0),
    ("Pasting text message via ClipboardEvent...", 0.3),  # 0.1 click + 0.2 paste
    ("Pasting file via ClipboardEvent...", 0.5),
    ("Pasting caption via ClipboardEvent...", 0.2),
    ("Global caption fallback...", 0.2),
    ("Stale element encountered", 0.5),
    # The sandbox closes the preview on the click, so the first check at
    # 0.5 s finds the button gone.
    ("File Dispatched and Sent.", 0.5),
    ("Send button did not disappear", 5.0),
    ("Falling back to safety sleep.", 4.0),
]


def floor_of(lines, phone_given, adaptive=False):
    if adaptive:
        return 0.0
    total = 0.0
    for text in lines:
        for prefix, secs in SLEEPS:
            if prefix in text:
                total += secs
    # Loading the chat URL prints nothing of its own: it happens when the
    # fast navigation was not tried (no client tab) or failed.
    fast = any("Attempting fast internal navigation" in t for t in lines)
    failed = any("Internal navigation failed" in t for t in lines)
    new_browser = any("Connected to new browser session." in t for t in lines)
    if failed or (not fast and (phone_given or new_browser)):
        total += 3.0
    return total


class Run:
    """One tool run under /usr/bin/time, with time-stamped output lines and
    /proc samples of the tool's own process."""

    def __init__(self, binary, args, env, debugger_port=None):
        self.timefile = tempfile.mktemp(prefix="qm-bench-time-")
        self.lines = []           # (wall clock, text)
        self.hwm_kb = 0
        self.cpu_s = 0.0
        self.debugger_up = None   # wall clock of the first /json/version answer
        self._buf = b""
        self.start = time.time()
        self.proc = subprocess.Popen(
            ["/usr/bin/time", "-o", self.timefile, "-f", "%e %U %S %M", binary] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self._err = bytearray()
        self._threads = [threading.Thread(target=self._read_out, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True),
                         threading.Thread(target=self._sample, daemon=True)]
        if debugger_port:
            self._threads.append(threading.Thread(target=self._poll_debugger, args=(debugger_port,), daemon=True))
        for t in self._threads:
            t.start()

    def _read_out(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.time()
            if not chunk:
                return
            self._buf += chunk
            *done, self._buf = self._buf.split(b"\n")
            for line in done:
                self.lines.append((now, line.decode("utf-8", "replace")))

    def _read_err(self):
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self._err.extend(chunk)

    def _tool_pid(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = f.read().split()
            return int(kids[0]) if kids else None
        except OSError:
            return None

    def _sample(self):
        pid = None
        while self.proc.poll() is None:
            pid = pid or self._tool_pid()
            if pid:
                try:
                    with open("/proc/%d/status" % pid) as f:
                        m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
                    with open("/proc/%d/stat" % pid) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if m:
                        self.hwm_kb = max(self.hwm_kb, int(m.group(1)))
                    # utime and stime: the process's own, without children.
                    self.cpu_s = (int(fields[11]) + int(fields[12])) / CLK_TCK
                except (OSError, IndexError):
                    pass
            time.sleep(0.005)

    def _poll_debugger(self, port):
        url = "http://127.0.0.1:%d/json/version" % port
        while self.proc.poll() is None:
            try:
                with urllib.request.urlopen(url, timeout=0.2) as r:
                    r.read()
                self.debugger_up = time.time()
                return
            except Exception:
                time.sleep(0.01)

    def wait(self, timeout=900):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            tool = self._tool_pid()
            if tool:
                os.kill(tool, 9)
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("tool run did not end within %ss" % timeout)
        for t in self._threads[:2]:
            t.join(3)
        with open(self.timefile) as f:
            raw = f.read().split()
        os.unlink(self.timefile)
        # The last line holds the figures; earlier ones report a signal or status.
        self.wall, self.user, self.sys_, self.maxrss_kb = float(raw[-4]), float(raw[-3]), float(raw[-2]), int(raw[-1])
        self.status = self.proc.returncode
        self.stderr = self._err.decode("utf-8", "replace")
        return self

    def texts(self):
        return [t for _, t in self.lines]

    def at(self, prefix):
        for stamp, text in self.lines:
            if text.startswith(prefix):
                return stamp
        return None


def new_session_seconds(log_path):
    """Seconds between ChromeDriver's InitSession command and its response,
    from the time stamps of its log ("[1797425813.229][INFO]: ...")."""
    start = end = None
    with open(log_path, errors="replace") as f:
        for line in f:
            m = re.match(r"^\[(\d+\.\d+)\]\[INFO\]: \[\w+\] (COMMAND|RESPONSE) InitSession", line)
            if m and m.group(2) == "COMMAND" and start is None:
                start = float(m.group(1))
            elif m and m.group(2) == "RESPONSE" and start is not None:
                end = float(m.group(1))
                break
    if start is None or end is None:
        raise RuntimeError("no InitSession command and response in %s" % log_path)
    return end - start


def drop_client_tabs(port):
    """Leaves the browser with one blank tab and no tab of the web client."""
    harness.devtools(port, "/json/new?about:blank", method="PUT")
    for target in harness.devtools(port, "/json/list"):
        if target.get("type") == "page" and "web.whatsapp.com" in target.get("url", ""):
            harness.devtools(port, "/json/close/%s" % target["id"])


class Refused(Exception):
    """A run that ended without sending, with the line that says why."""


class Bench:
    def __init__(self, binaries, runs):
        # [(label, path, environment of its own)], the one under test first
        self.binaries = [b if len(b) == 3 else (b[0], b[1], {}) for b in binaries]
        self.binary = binaries[0][1]
        self.runs = runs
        self.sandbox = harness.Sandbox().start()
        self.storage = tempfile.mkdtemp(prefix="qm-bench-")
        self.uid = harness.fresh_user_id("bench")
        self.port = harness.port_for_user(self.uid)
        self.profile = os.path.join(self.storage, "whatsapp_session_%s" % self.uid)
        self.env = harness.tool_env(self.storage, self.sandbox.port)
        self.reruns = 0
        self.rows = []
        self.notes = []

    def close(self):
        harness.kill_browsers(self.storage, under=True)
        shutil.rmtree(self.storage, ignore_errors=True)
        self.sandbox.stop()

    def configure(self, **cfg):
        self.sandbox.reset()
        others = JITTER_CONTACTS if cfg.get("jitter_ms") else []
        self.sandbox.config(contacts=[{"phone": CONTACT, "name": "Bench Contact"}] + others, **cfg)
        time.sleep(0.5)  # the page polls its config every 200 ms

    def log_in(self):
        run = Run(self.binary, ["--user-id", self.uid], self.env)
        qr = os.path.join(self.storage, "QR_%s.jpg" % self.uid)
        deadline = time.monotonic() + 60
        while not os.path.exists(qr) and time.monotonic() < deadline and run.proc.poll() is None:
            time.sleep(0.05)
        self.sandbox.scan()
        run.wait()
        if "Session initialized successfully." not in run.texts():
            raise RuntimeError("log-in failed:\n%s\n%s" % ("\n".join(run.texts()), run.stderr))

    def run_once(self, args, check, debugger_port=None, before=None, env=None, binary=None, after=None):
        """One sample; a sample broken by another run's clean-up (its
        ChromeDriver killed) is run again, up to three times. A file send
        that the binary refuses raises Refused."""
        for attempt in range(4):
            if before:
                before()
            run = Run(binary or self.binary, args, env or self.env, debugger_port).wait()
            out = "\n".join(run.texts())
            if run.status == 0 and check in out:
                if after:
                    after(run)
                return run
            if "Couldn't connect to server" in out + run.stderr and attempt < 3:
                self.reruns += 1
                continue
            refused = [t for t in run.texts() if t.startswith("File Error: ")]
            if run.status == 0 and refused:
                raise Refused(refused[0])
            raise RuntimeError("run %s failed (status %s):\n%s\n%s" % (args, run.status, out, run.stderr))

    def driver_log_env(self):
        """The tool's environment with a ChromeDriver that logs its commands
        (time-stamped, INFO level) to a file of the benchmark's."""
        log = os.path.join(self.storage, "chromedriver.log")
        wrapper = os.path.join(self.storage, "chromedriver-logging")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec %s "$@" --log-path=%s\n' % (shutil.which("chromedriver"), log))
        os.chmod(wrapper, 0o755)
        env = dict(self.env)
        env["CHROME_DRIVER_PATH"] = wrapper
        return env, log

    def scenario(self, name, args, check, delays_s, phone_given=True, cold=False, before=None,
                 status_delay_ms=None, file_mib=None, after=None):
        samples = {label: [] for label, _, _ in self.binaries}
        timelines = {label: [] for label, _, _ in self.binaries}  # beside samples, same order
        refused = {}
        env = self.env
        if cold:
            before = lambda: harness.kill_browsers(self.profile)
            # ChromeDriver's own log tells how long its new-session command
            # waited for the new browser, apart from the tool's share.
            env, driver_log = self.driver_log_env()
        for _ in range(self.runs):
            for label, binary, own_env in self.binaries:
                if label in refused:
                    continue
                if cold and os.path.exists(driver_log):
                    os.unlink(driver_log)
                try:
                    run = self.run_once(args, check, debugger_port=self.port if cold else None, before=before,
                                        env=dict(env, **own_env), binary=binary, after=after)
                except Refused as e:
                    refused[label] = str(e)
                    continue
                samples[label].append(self.sample(run, delays_s, phone_given, cold, status_delay_ms,
                                                  driver_log if cold else None,
                                                  own_env.get("QUILLOMAT_WAITS") == "adaptive"))
                timelines[label].append([(stamp - run.start, text) for stamp, text in run.lines])
        for label, _, _ in self.binaries:
            if label in refused:
                row = {"name": name, "binary": label, "n": 0, "refused": refused[label]}
                print("  %-22s %-8s refused: %s" % (name, label, refused[label]), flush=True)
            else:
                got = samples[label]
                row = {k: statistics.median(x[k] for x in got) for k in got[0]}
                row.update(name=name, binary=label, n=len(got), max_overhead=max(x["overhead"] for x in got))
                if file_mib:
                    row["per_mib"] = row["overhead"] / file_mib
                self.note_outlier(name, label, got, timelines[label], row["overhead"])
                print("  %-22s %-8s wall %.2f  overhead %.3f  cpu %.3f  rss %.1f MB" % (
                    name, label, row["wall"], row["overhead"], row["cpu"], row["rss"]), flush=True)
            self.rows.append(row)

    def note_outlier(self, name, label, got, timelines, median):
        """A sample a second or more above the median gets its printed
        lines in the notes, so that the step that stalled can be seen."""
        worst = max(range(len(got)), key=lambda i: got[i]["overhead"])
        if got[worst]["overhead"] - median < 1.0:
            return
        lines = "\n".join("    %8.1f ms  %s" % (t * 1000, text[:100]) for t, text in timelines[worst])
        self.notes.append("%s %s: one sample's overhead was %.3f s (median %.3f s); its lines:\n%s" % (
            name, label, got[worst]["overhead"], median, lines))

    def sample(self, run, delays_s, phone_given, cold, status_delay_ms, driver_log, adaptive=False):
        lines = run.texts()
        s = {"wall": run.wall, "floor": floor_of(lines, phone_given, adaptive), "delays": delays_s,
             "cpu": run.cpu_s, "rss": run.hwm_kb / 1024.0, "time_cpu": run.user + run.sys_,
             "time_rss": run.maxrss_kb / 1024.0, "browser": 0.0}
        if cold:
            spawned, connected = run.at("Waiting for Chrome to initialize..."), run.at("Connected to new browser session.")
            if run.debugger_up is None or spawned is None or connected is None:
                raise RuntimeError("cold run without debugger/attach times:\n%s" % "\n".join(lines))
            s["browser"] = run.debugger_up - spawned
            s["attach"] = connected - run.debugger_up
            s["new_session"] = new_session_seconds(driver_log)
        if status_delay_ms is not None:
            s["delivery"] = self.delivery_latency(run, status_delay_ms)
        s["overhead"] = s["wall"] - s["floor"] - s["delays"] - s["browser"]
        return s

    def upload_check(self, size, digest):
        """After a file send: waits for the page's upload to reach the
        sandbox (outside the measured run, so that the next sample does not
        share the machine with it) and checks that it arrived whole."""
        def check(run):
            deadline = time.monotonic() + 300
            while True:
                got = [g for g in self.sandbox.received() if g.get("kind") == "file"]
                if len(got) > self.files_seen:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("the file did not reach the sandbox:\n%s" % "\n".join(run.texts()))
                time.sleep(0.1)
            self.files_seen = len(got)
            if (got[-1]["size"], got[-1]["sha256"]) != (size, digest):
                raise RuntimeError("the file arrived damaged: %s" % got[-1])
        return check

    def side_by_side(self, variants, check, delays_s, status_delay_ms):
        """Warm text sends of several variants, one sample of each in turn, so
        that the machine's load weighs on all of them alike."""
        samples = {name: [] for name, _ in variants}
        for i in range(self.runs):
            # Every other round in reverse order, so that following another
            # run costs each variant alike.
            for name, args in (variants if i % 2 == 0 else variants[::-1]):
                run = self.run_once(args, check)
                s = {"wall": run.wall, "floor": floor_of(run.texts(), True), "delays": delays_s,
                     "cpu": run.cpu_s, "rss": run.hwm_kb / 1024.0, "time_cpu": run.user + run.sys_,
                     "time_rss": run.maxrss_kb / 1024.0, "browser": 0.0,
                     "delivery": self.delivery_latency(run, status_delay_ms)}
                s["overhead"] = s["wall"] - s["floor"] - s["delays"]
                samples[name].append(s)
        # Each variant against the first, sample by sample: the load of the
        # moment weighs on both sides of a pair.
        base = variants[0][0]
        for name, _ in variants[1:]:
            walls = [b["wall"] - a["wall"] for a, b in zip(samples[base], samples[name])]
            cpus = [b["cpu"] - a["cpu"] for a, b in zip(samples[base], samples[name])]
            self.notes.append("%s vs %s, %d pairs: wall difference median %+.3f s (quartiles %+.3f / %+.3f), "
                              "tool CPU difference mean %+.4f s" % (
                                  name, base, len(walls), statistics.median(walls),
                                  statistics.quantiles(walls, n=4)[0], statistics.quantiles(walls, n=4)[2],
                                  statistics.mean(cpus)))
            print("  " + self.notes[-1], flush=True)
        for name, _ in variants:
            med = {k: statistics.median(x[k] for x in samples[name]) for k in samples[name][0]}
            med["name"], med["n"] = name, len(samples[name])
            med["binary"] = self.binaries[0][0]  # both variants run the binary under test
            med["max_overhead"] = max(x["overhead"] for x in samples[name])
            self.rows.append(med)
            print("  %-22s wall %.2f  overhead %.3f  cpu %.3f  rss %.1f MB" % (
                name, med["wall"], med["overhead"], med["cpu"], med["rss"]), flush=True)

    def delivery_latency(self, run, status_delay_ms):
        """Seconds from the status mark's appearance (the page's send event
        plus the configured delay) to the confirmation line."""
        confirmed = run.at("Message delivery confirmed in")
        sends = [e["t"] for e in self.sandbox.log() if e.get("kind") == "text"]
        if confirmed is None or not sends:
            raise RuntimeError("no delivery confirmation or send event:\n%s" % "\n".join(run.texts()))
        return confirmed - (sends[-1] + status_delay_ms / 1000.0)


COMMAND_RE = re.compile(r"^\[(\d+\.\d+)\]\[INFO\]: \[\w+\] (COMMAND|RESPONSE) (\w+)")


def trace_text(b, label, binary, own_env=None):
    """One warm text send with ChromeDriver's time-stamped command log:
    prints every WebDriver command (start relative to the tool's start, its
    time in ChromeDriver) merged with the tool's flushed lines, and the
    totals."""
    text = ["--user-id", b.uid, "--phone", PHONE, "--message", "bench text"]
    env, log = b.driver_log_env()
    env.update(own_env or {})
    b.run_once(text, "Message delivery confirmed in", env=env, binary=binary)  # warm-up
    os.unlink(log)
    run = b.run_once(text, "Message delivery confirmed in", env=env, binary=binary)
    events = []
    driver_start = None
    open_cmd = {}
    in_commands = 0.0
    count = 0
    with open(log, errors="replace") as f:
        for line in f:
            if driver_start is None:
                m = re.match(r"^\[(\d+\.\d+)\]", line)
                if m:
                    driver_start = float(m.group(1))
            m = COMMAND_RE.match(line)
            if not m:
                continue
            t, kind, name = float(m.group(1)), m.group(2), m.group(3)
            if kind == "COMMAND":
                open_cmd[name] = t
            elif name in open_cmd:
                began = open_cmd.pop(name)
                events.append((began, "%-28s %7.1f ms" % (name, (t - began) * 1000)))
                in_commands += t - began
                count += 1
    for stamp, line in run.lines:
        events.append((stamp, "  | " + line[:90]))
    events.sort(key=lambda e: e[0])
    print("\ntrace (%s): one warm text send, ms since the tool's start" % label)
    if driver_start is not None:
        print("%8.1f  ChromeDriver's first log line" % ((driver_start - run.start) * 1000))
    for stamp, what in events:
        print("%8.1f  %s" % ((stamp - run.start) * 1000, what))
    floor = floor_of(run.texts(), True, (own_env or {}).get("QUILLOMAT_WAITS") == "adaptive")
    print("wall %.3f s, floor %.1f s, %d commands taking %.3f s in ChromeDriver, tool CPU %.3f s, "
          "time(1) CPU %.3f s" % (run.wall, floor, count, in_commands, run.cpu_s, run.user + run.sys_))


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, nproc %d, %s" % (model, os.cpu_count(), platform.release())


def table(rows, reruns):
    head = ("| scenario | binary | runs | wall s | floor s | sandbox delays s | browser start s | overhead s "
            "| overhead s/MiB | CPU s | peak RSS MB | time(1) CPU s / RSS MB | other |")
    out = [head, "|" + "---|" * 13]
    for r in rows:
        if "refused" in r:
            out.append("| %s | %s | 0 | | | | | | | | | | refused: %s |" % (r["name"], r["binary"], r["refused"]))
            continue
        other = []
        if "delivery" in r:
            other.append("delivery +%.3f s after mark" % r["delivery"])
        if "attach" in r:
            other.append("connected %.3f s after debugger, of which %.3f s in ChromeDriver's new-session command"
                         % (r["attach"], r["new_session"]))
        out.append("| %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %.3f (max %.3f) | %s | %.3f | %.1f | %.3f / %.1f | %s |" % (
            r["name"], r["binary"], r["n"], r["wall"], r["floor"], r["delays"], r["browser"], r["overhead"],
            r["max_overhead"], "%.4f" % r["per_mib"] if "per_mib" in r else "", r["cpu"], r["rss"],
            r["time_cpu"], r["time_rss"], "; ".join(other)))
    out.append("")
    out.append("Medians; %s; %s. Samples re-run after another run's clean-up: %d." % (
        datetime.date.today().isoformat(), machine(), reruns))
    return "\n".join(out)


def comparison(rows, labels):
    """Scenario by scenario: the binary under test against the other."""
    new, old = labels
    by = {(r["name"], r["binary"]): r for r in rows}
    names = list(dict.fromkeys(r["name"] for r in rows))
    metrics = [("wall s", "wall", "%.3f"), ("overhead s", "overhead", "%.3f"), ("overhead s/MiB", "per_mib", "%.4f"),
               ("CPU s (tool)", "cpu", "%.3f"), ("CPU s (time(1): tool + ChromeDriver)", "time_cpu", "%.3f"),
               ("peak RSS MB (tool)", "rss", "%.1f")]
    out = ["| scenario | measure | %s | %s | change |" % (old, new), "|---|---|---|---|---|"]
    for name in names:
        a, b = by.get((name, old)), by.get((name, new))
        for title, key, fmt in metrics:
            cell = lambda r: ("refused" if "refused" in r else fmt % r[key]) if r and ("refused" in r or key in r) else None
            ca, cb = cell(a), cell(b)
            if ca is None and cb is None:
                continue
            change = ""
            if a and b and key in a and key in b:
                change = ("%+" + fmt[1:]) % (b[key] - a[key])
                if key == "wall" and a[key]:
                    change += " (%.0f%%)" % (100.0 * b[key] / a[key])
            out.append("| %s | %s | %s | %s | %s |" % (name, title, ca or "", cb or "", change))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="", help="comma-separated scenario names")
    ap.add_argument("--json", help="also write the medians to this file")
    ap.add_argument("--compare", metavar="PATH", help="a second binary, measured side by side with the first")
    ap.add_argument("--modes", action="store_true",
                    help="the binary in its two wait modes side by side (QUILLOMAT_WAITS fixed and adaptive)")
    ap.add_argument("--trace", action="store_true",
                    help="only a per-command timing of one warm text send (of each binary)")
    args = ap.parse_args()
    if args.compare and args.modes:
        sys.exit("bench: --compare and --modes do not go together")
    binaries = [("new" if args.compare else "tool", harness.tool_binary())]
    if args.compare:
        binaries.append(("baseline", args.compare))
    if args.modes:
        binaries = [("adaptive", harness.tool_binary(), {"QUILLOMAT_WAITS": "adaptive"}),
                    ("fixed", harness.tool_binary(), {"QUILLOMAT_WAITS": "fixed"})]
    for binary in (b[1] for b in binaries):
        if not os.access(binary, os.X_OK):
            sys.exit("bench: no tool binary at %s (set QUILLOMAT_BIN or run bench/run.sh)" % binary)
    only = set(filter(None, args.only.split(",")))
    want = lambda n: not only or n in only

    b = Bench(binaries, args.runs)
    b.files_seen = 0
    load = []
    try:
        print("bench: %s, sandbox port %d, user %s" % (
            ", ".join("%s %s" % lb[:2] for lb in binaries), b.sandbox.port, b.uid), flush=True)
        load.append(os.getloadavg()[0])
        b.configure(status_delay_ms=TEXT_DELAY_MS)
        b.log_in()
        if args.trace:
            for label, binary, *own in binaries:
                trace_text(b, label, binary, own[0] if own else {})
            return
        text = ["--user-id", b.uid, "--phone", PHONE, "--message", "bench text"]
        sent = "Message delivery confirmed in"
        if want("text-fast"):
            b.scenario("text-fast", text, sent, TEXT_DELAY_MS / 1000.0, status_delay_ms=TEXT_DELAY_MS)
        if want("status"):
            status_file = os.path.join(b.storage, "status.jsonl")
            b.side_by_side([("text-plain", text), ("text-status-file", text + ["--status-file", status_file])],
                           sent, TEXT_DELAY_MS / 1000.0, TEXT_DELAY_MS)
        if want("text-url"):
            b.scenario("text-url", text, sent, TEXT_DELAY_MS / 1000.0, status_delay_ms=TEXT_DELAY_MS,
                       before=lambda: drop_client_tabs(b.port))
        if want("jitter"):
            # Results, chats and composers come after random delays; the
            # seed is printed so that a run can be repeated.
            seed = int(time.time()) % 100000
            print("  jitter seed %d" % seed, flush=True)
            b.configure(status_delay_ms=TEXT_DELAY_MS, jitter_ms=JITTER_MS, jitter_seed=seed)
            b.scenario("text-jitter", text, sent, TEXT_DELAY_MS / 1000.0, status_delay_ms=TEXT_DELAY_MS)
            b.configure(status_delay_ms=TEXT_DELAY_MS)
        if want("delivery"):
            b.configure(status_delay_ms=DELIVERY_DELAY_MS)
            b.scenario("delivery-1000ms", text, sent, DELIVERY_DELAY_MS / 1000.0, status_delay_ms=DELIVERY_DELAY_MS)
            b.configure(status_delay_ms=TEXT_DELAY_MS)
        load.append(os.getloadavg()[0])
        scratch = tempfile.mkdtemp(prefix="qm-bench-files-", dir=b.storage)
        for mb in (1, 16, 64, 512):
            if not want("file-%dmb" % mb):
                continue
            path = os.path.join(scratch, "bench-%dmb.bin" % mb)
            digest = hashlib.sha256()
            with open(path, "wb") as f:
                for _ in range(mb):
                    chunk = os.urandom(1 << 20)
                    digest.update(chunk)
                    f.write(chunk)
            b.scenario("file-%dmb" % mb, ["--user-id", b.uid, "--phone", PHONE, "--file", path], sent,
                       TEXT_DELAY_MS / 1000.0, file_mib=mb, after=b.upload_check(mb << 20, digest.hexdigest()))
            os.unlink(path)
            load.append(os.getloadavg()[0])
        if want("cold"):
            b.scenario("cold-init", ["--user-id", b.uid], "Session initialized successfully.", 0.0,
                       phone_given=False, cold=True)
        load.append(os.getloadavg()[0])
    finally:
        b.close()
    print()
    print(table(b.rows, b.reruns))
    for note in b.notes:
        print(note)
    print("Load average (1 min) at the start, between scenario groups and at the end: %s." % (
        ", ".join("%.2f" % x for x in load)))
    if args.compare or args.modes:
        print()
        print(comparison(b.rows, [bn[0] for bn in binaries]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": b.rows, "reruns": b.reruns, "machine": machine(), "load": load}, f, indent=1)


if __name__ == "__main__":
    main()
