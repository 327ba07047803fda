#!/usr/bin/env python3
"""The WebDriver commands two binaries send for the same runs, side by side
on the sandbox web client: a warm text send, a file send with a caption, a
number check, an initialised session, an invalid number. For each run, the
command names in order (a poll's repeats counted once), the progress lines
(the port left out) and the exit status must agree; wall times are shown.

Usage: bench/commands.py BASELINE_BINARY [CURRENT_BINARY] (default: $QUILLOMAT_BIN)
Environment: QUILLOMAT_WAITS as for the tool (default fixed).
"""

import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

COMMAND = re.compile(r"^\[\d+\.\d+\]\[INFO\]: \[\w+\] COMMAND (\w+)")
CONTACTS = [{"name": "Asha Rao", "phone": "919876543210"}]


def commands(log):
    out = []
    with open(log, errors="replace") as f:
        for line in f:
            m = COMMAND.match(line)
            if m and (not out or out[-1] != m.group(1)):
                out.append(m.group(1))
    return out


def main():
    binaries = [sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else os.environ["QUILLOMAT_BIN"]]
    storage = tempfile.mkdtemp(prefix="qm-bench-commands-")
    waits = os.environ.get("QUILLOMAT_WAITS", "fixed")
    attachment = os.path.join(storage, "report.txt")
    with open(attachment, "w") as f:
        f.write("report\n")
    runs = [("text", ["--phone", "9876543210", "--message", "hello"]),
            ("file", ["--phone", "9876543210", "--file", attachment, "--message", "caption"]),
            ("number check", ["--phone", "9876543210"]),
            ("initialised", []),
            ("invalid number", ["--phone", "15550000000", "--message", "x"])]
    failures = 0
    with harness.Sandbox() as sandbox:
        sandbox.config(contacts=CONTACTS, invalid_numbers=["15550000000"])
        uid = harness.fresh_user_id("cmp")
        os.environ["QUILLOMAT_BIN"] = binaries[0]
        login = harness.start_tool(["--user-id", uid], storage, sandbox.port)
        while not os.path.exists(os.path.join(storage, "QR_%s.jpg" % uid)):
            time.sleep(0.1)
        sandbox.scan()
        assert login.wait(60).status == 0
        try:
            for name, args in runs:
                seen = []
                for binary in binaries:
                    os.environ["QUILLOMAT_BIN"] = binary
                    log = os.path.join(storage, "chromedriver.log")
                    wrapper = os.path.join(storage, "chromedriver-logging")
                    with open(wrapper, "w") as f:
                        f.write('#!/bin/sh\nexec %s "$@" --log-path=%s\n' % (shutil.which("chromedriver"), log))
                    os.chmod(wrapper, 0o755)
                    if os.path.exists(log):
                        os.unlink(log)
                    res = harness.run_tool(["--user-id", uid] + args, storage, sandbox.port,
                                           {"CHROME_DRIVER_PATH": wrapper, "QUILLOMAT_WAITS": waits})
                    lines = [re.sub(r"in \d+\.\d+s\.", "in Ns.", re.sub(r"Port[ =:]+\d+", "Port P", l)).replace(wrapper, "DRIVER")
                             for l in res.stdout.splitlines()]
                    seen.append((res.status, lines, commands(log), res.duration))
                same = seen[0][:3] == seen[1][:3]
                failures += not same
                print("%-15s %s: %d commands, exit %d; wall %.2f s and %.2f s" % (
                    name, "same" if same else "DIFFERENT", len(seen[1][2]), seen[1][0], seen[0][3], seen[1][3]))
                if not same:
                    for label, (status, lines, cmds, _) in zip(("baseline", "current"), seen):
                        print("  %s: exit %d\n    %s\n    %s" % (label, status, " ".join(cmds), "\n    ".join(lines)))
        finally:
            harness.kill_browsers(storage, under=True)
            shutil.rmtree(storage, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
