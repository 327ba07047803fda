"""Measures the browser's memory on the sandbox client with each of a few
Chrome switches added to the tool's own: a fresh profile each, logged in,
one chat open, a text typed and sent, then the PSS of the whole browser
tree. Not a test: `python3 footprint_tour.py [rounds]` prints a table."""

import os
import shutil
import statistics
import sys
import tempfile
import time

from harness import Sandbox, WebDriver, browsers_for_profile, children

APP = "https://web.whatsapp.com"
VARIANTS = [
    ("the tool's switches alone", []),
    ("--renderer-process-limit=1", ["--renderer-process-limit=1"]),
    ("--disable-site-isolation-trials", ["--disable-site-isolation-trials"]),
    ("--enable-low-end-device-mode", ["--enable-low-end-device-mode"]),
    ("--disable-features=BackForwardCache", ["--disable-features=BackForwardCache"]),
    ("--js-flags=--max-old-space-size=256", ["--js-flags=--max-old-space-size=256"]),
    ("--process-per-site", ["--process-per-site"]),
]
TOOLS_OWN = ["--disable-logging", "--log-level=3", "--lang=en-US", "--accept-lang=en-US,en"]


def tree_pss_mb(profile):
    pids = browsers_for_profile(profile)
    for pid in pids:
        pids.extend(p for p in children(pid) if p not in pids)
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total / 1024.0, len(pids)


def measure(sandbox, args):
    profile = tempfile.mkdtemp(prefix="qm-footprint-")
    wd = WebDriver(sandbox.port, profile, args=TOOLS_OWN + args)
    try:
        wd.get(APP + "/")
        wd.wait_for("//canvas", timeout=20)
        sandbox.scan()
        wd.wait_for("//div[@id='side']", timeout=20)
        wd.get(APP + "/send?phone=919876543210")
        box = wd.wait_for("//footer//div[@contenteditable='true']", timeout=20)
        wd.send_keys(box, "measured\n")
        time.sleep(5)
        return tree_pss_mb(profile)
    finally:
        wd.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    with Sandbox() as sandbox:
        sandbox.config(contacts=[{"name": "Asha Rao", "phone": "919876543210"}])
        for name, args in VARIANTS:
            figures = [measure(sandbox, args) for _ in range(rounds)]
            mbs = [mb for mb, _ in figures]
            print("%-40s %6.0f MB (%s), %d processes" % (name, statistics.median(mbs),
                                                        ", ".join("%.0f" % m for m in mbs), figures[-1][1]),
                  flush=True)


if __name__ == "__main__":
    main()
