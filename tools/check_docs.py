#!/usr/bin/env python3
"""Fails when the documents disagree with the tables that hold the truth:
the README's options, settings and outcomes tables, the manual page
(doc/quillomat.1) and --help against the option table, the settings
registry and the outcome table; doc/host-protocol.md's events against the
event table.

    tools/check_docs.py ROOT QUILLOMAT_BIN

The options come from the binary's --help (the option table's own
rendering), the settings from its --show-settings (the registry's rows),
the outcomes and events from src/core/status.cc's kOutcomes and kEvents. The README's tables are
found by their headings and their columns by their header names, so a row
may say more than it does today and is still checked.
"""
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

# What each exit rule of the outcome table lets a run end with, in the
# order the documents name them.
EXIT_RULES = {
    "Zero": [0],
    "ZeroOrOne": [0, 1],
    "OneOrZero": [1, 0],
    "Two": [2],
    "Signal": [130, 143],
}
RETRY_NAMES = {"Safe": "safe", "Unsafe": "unsafe", "Pointless": "pointless"}
# How the documents say that an outcome ends a run of jobs.
ENDS_JOBS = "every later job ends the same way"

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


# --- the truth ---------------------------------------------------------------

def run_tool(binary, *args):
    """The tool's standard output for `args`, in a storage directory and an
    environment of its own, without the "Process started..." line."""
    with tempfile.TemporaryDirectory(prefix="qm-check-docs-") as storage:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QUILLOMAT_", "CHROME_", "WHATSAPP_", "DEBUG_HEADLESS"))}
        env["WHATSAPP_STORAGE_DIR"] = storage
        env["HOME"] = storage
        done = subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        sys.exit(f"check_docs: {binary} {' '.join(args)} exited with {done.returncode}: {done.stderr}")
    out = done.stdout
    first = "Process started...\n"
    if not out.startswith(first):
        sys.exit(f"check_docs: {binary} {' '.join(args)} did not start with {first!r}")
    return out[len(first):]


def help_options(help_text):
    """([(invocation, description)], epilog) of the --help text."""
    lines = help_text.split("\n")
    try:
        start = lines.index("options:") + 1
    except ValueError:
        sys.exit("check_docs: --help has no 'options:' section")
    options = []
    i = start
    while i < len(lines) and lines[i].strip():
        line = lines[i]
        if line.startswith("  -"):
            m = re.match(r"  (\S.*?)(?:\s{2,}(.*))?$", line)
            options.append([m.group(1), (m.group(2) or "").strip()])
        elif options and line.startswith(" " * 4):
            options[-1][1] = (options[-1][1] + " " + line.strip()).strip()
        i += 1
    epilog = "\n".join(lines[i:]).strip()
    return [tuple(o) for o in options], epilog


def setting_names(show_settings):
    names = []
    for line in show_settings.splitlines():
        m = re.match(r"\((?:environment|config\.env|default)\) ([A-Z][A-Z0-9_]*)\b", line)
        if m:
            names.append(m.group(1))
    if not names:
        sys.exit("check_docs: --show-settings printed no setting")
    return names


def outcome_table(root):
    """[{name, retry, exit, ends_jobs}] from kOutcomes, checked against the
    enum so that a row the pattern misses cannot go unnoticed."""
    status_cc = (root / "src/core/status.cc").read_text(encoding="utf-8")
    status_h = (root / "src/core/status.h").read_text(encoding="utf-8")
    body = re.search(r"kOutcomes\[\]\s*=\s*\{(.*?)\n\};", status_cc, re.S)
    enum = re.search(r"enum class Outcome \{(.*?)\};", status_h, re.S)
    if not body or not enum:
        sys.exit("check_docs: kOutcomes (status.cc) or enum class Outcome (status.h) not found")
    rows = []
    for m in re.finditer(r'\{Outcome::(\w+),\s*"([a-z_]+)",\s*Retry::(\w+),\s*(?:true|false),\s*(\w+)(?:,\s*(\w+))?\}',
                         body.group(1)):
        rule = m.group(4)
        if rule not in EXIT_RULES:
            sys.exit(f"check_docs: outcome {m.group(2)} has the exit rule {rule}, which this check does not know")
        rows.append({"name": m.group(2), "retry": RETRY_NAMES[m.group(3)], "exit": EXIT_RULES[rule],
                     "ends_jobs": m.group(5) == "kEndsJobs"})
    members = re.findall(r"^\s*([A-Z]\w*),", enum.group(1), re.M)
    if len(rows) != len(members):
        sys.exit(f"check_docs: read {len(rows)} rows of kOutcomes but the enum has {len(members)} outcomes")
    return rows


def event_names(root):
    status_cc = (root / "src/core/status.cc").read_text(encoding="utf-8")
    status_h = (root / "src/core/status.h").read_text(encoding="utf-8")
    body = re.search(r"kEvents\[\]\s*=\s*\{(.*?)\n\};", status_cc, re.S)
    enum = re.search(r"enum class Event \{(.*?)\};", status_h, re.S)
    if not body or not enum:
        sys.exit("check_docs: kEvents (status.cc) or enum class Event (status.h) not found")
    names = re.findall(r'\{Event::\w+,\s*"([a-z_]+)"', body.group(1))
    members = re.findall(r"^\s*([A-Z]\w*),", enum.group(1), re.M)
    if len(names) != len(members):
        sys.exit(f"check_docs: read {len(names)} rows of kEvents but the enum has {len(members)} events")
    return names


# --- Markdown tables -----------------------------------------------------------

def cells(line):
    """The cells of a table row; a | inside a code span or escaped is text."""
    out, cell, code = [], "", False
    i = 0
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    while i < len(line):
        c = line[i]
        if c == "\\" and i + 1 < len(line) and line[i + 1] == "|":
            cell += "|"
            i += 2
            continue
        if c == "`":
            code = not code
        if c == "|" and not code:
            out.append(cell.strip())
            cell = ""
        else:
            cell += c
        i += 1
    if cell.strip():
        out.append(cell.strip())
    return out


def table_under(text, heading, where):
    """[{header: cell}] of the first table after `heading` (a whole line)."""
    lines = text.split("\n")
    try:
        i = lines.index(heading)
    except ValueError:
        problem(where, f"no heading {heading!r}")
        return []
    while i < len(lines) and not lines[i].startswith("|"):
        i += 1
    rows = []
    while i < len(lines) and lines[i].startswith("|"):
        rows.append(cells(lines[i]))
        i += 1
    if len(rows) < 2:
        problem(where, f"no table under {heading!r}")
        return []
    header = rows[0]
    return [dict(zip(header, r)) for r in rows[2:]]


def column(rows, name, where):
    if rows and name not in rows[0]:
        problem(where, f"no column {name!r}")
        return None
    return name


def code_spans(text):
    return re.findall(r"`([^`]+)`", text)


def numbers(text):
    """The distinct whole numbers of a text, in the order they first come."""
    seen = []
    for n in re.findall(r"(?<![\w.])\d+(?![\w.]\d)", text):
        if int(n) not in seen:
            seen.append(int(n))
    return seen


# --- the manual page -------------------------------------------------------------

FONT_MACROS = {".B", ".I", ".SM"}
ALTERNATING = {".BI", ".BR", ".IB", ".IR", ".RB", ".RI"}


def roff_text(line):
    """What a line of the page says, fonts and escapes dropped."""
    words = line.split(None, 1)
    if words and words[0] in FONT_MACROS | ALTERNATING:
        args = shlex.split(words[1].replace("\\", "\\\\")) if len(words) > 1 else []
        line = ("" if words[0] in ALTERNATING else " ").join(args)
    elif line.startswith("."):
        return ""
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    return re.sub(r"\\f[BIRP]", "", line)


def man_entries(page, section):
    """[(tag, body)] of the .TP entries of a section of the page."""
    lines = page.split("\n")
    try:
        i = lines.index(".SH " + section)
    except ValueError:
        problem("doc/quillomat.1", f"no section {section}")
        return []
    entries = []
    i += 1
    while i < len(lines) and not lines[i].startswith(".SH "):
        if lines[i] == ".TP" and i + 1 < len(lines):
            tag = roff_text(lines[i + 1]).strip()
            body = []
            i += 2
            while i < len(lines) and lines[i].split(None, 1)[0:1] not in ([".TP"], [".PP"], [".SH"]):
                body.append(roff_text(lines[i]).strip())
                i += 1
            entries.append((tag, " ".join(b for b in body if b)))
            continue
        i += 1
    return entries


# --- the checks ------------------------------------------------------------------

def compare(where, what, documented, truth):
    documented, truth = list(documented), list(truth)
    for name in truth:
        if name not in documented:
            problem(where, f"lacks the {what} {name}")
    for name in documented:
        if name not in truth:
            problem(where, f"has the {what} {name}, which the tool does not have")
    seen = set()
    for name in documented:
        if name in seen:
            problem(where, f"has the {what} {name} twice")
        seen.add(name)


def check_help(options, epilog):
    for invocation, description in options:
        if not description:
            problem("--help", f"{invocation} has no description")
    for wanted in ("--show-settings", "man quillomat", "README"):
        if wanted not in epilog:
            problem("--help", f"the text after the options does not name {wanted}")


def check_readme(readme, invocations, settings, outcomes):
    where = "README.md Options table"
    rows = table_under(readme, "## Options", where)
    col = column(rows, "Option", where)
    if col:
        compare(where, "option", [", ".join(code_spans(r[col])) for r in rows], invocations)

    where = "README.md Settings table"
    rows = table_under(readme, "## Settings", where)
    col = column(rows, "Setting", where)
    if col:
        compare(where, "setting", [(code_spans(r[col]) or [r[col]])[0] for r in rows], settings)

    where = "README.md Outcomes table"
    rows = table_under(readme, "### Outcomes", where)
    name_col, exit_col, retry_col = (column(rows, c, where) for c in ("`outcome`", "Exit status", "`retry`"))
    if not (name_col and exit_col and retry_col):
        return
    by_name = {}
    for r in rows:
        by_name[(code_spans(r[name_col]) or [r[name_col]])[0]] = r
    compare(where, "outcome", [(code_spans(r[name_col]) or [r[name_col]])[0] for r in rows],
            [o["name"] for o in outcomes])
    for o in outcomes:
        r = by_name.get(o["name"])
        if r is None:
            continue
        if numbers(r[exit_col]) != o["exit"]:
            problem(where, f"`{o['name']}` gives the exit status {r[exit_col]!r}; the outcome table says "
                           + " or ".join(map(str, o["exit"])))
        if o["retry"] not in code_spans(r[retry_col]):
            problem(where, f"`{o['name']}` does not name its default retry `{o['retry']}`")
        says_ends = ENDS_JOBS in " ".join(r.values())
        if says_ends != o["ends_jobs"]:
            problem(where, f"`{o['name']}` " + ("does not say" if o["ends_jobs"] else "says")
                           + f" that it ends a run of jobs ({ENDS_JOBS!r})")


def check_man(page, invocations, settings, outcomes):
    where = "doc/quillomat.1"
    compare(where + " OPTIONS", "option", [tag for tag, _ in man_entries(page, "OPTIONS")], invocations)
    compare(where + " SETTINGS", "setting", [tag for tag, _ in man_entries(page, "SETTINGS")], settings)
    entries = dict(man_entries(page, "OUTCOMES"))
    compare(where + " OUTCOMES", "outcome", list(entries), [o["name"] for o in outcomes])
    for o in outcomes:
        body = entries.get(o["name"])
        if body is None:
            continue
        m = re.match(r"Status ([^.]*)\.", body)
        if not m or numbers(m.group(1)) != o["exit"]:
            problem(where + " OUTCOMES", f"{o['name']} does not begin 'Status "
                    + " or ".join(map(str, o["exit"])) + "'")
        if (ENDS_JOBS in body.lower()) != o["ends_jobs"]:
            problem(where + " OUTCOMES", f"{o['name']} " + ("does not say" if o["ends_jobs"] else "says")
                    + f" that it ends a run of jobs ({ENDS_JOBS!r})")


def check_protocol(protocol, events):
    where = "doc/host-protocol.md events table"
    rows = table_under(protocol, "## Status stream", where)
    col = column(rows, "Event", where)
    if col:
        compare(where, "event", [(code_spans(r[col]) or [r[col]])[0] for r in rows], events)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1])
    binary = sys.argv[2]
    options, epilog = help_options(run_tool(binary, "--help"))
    invocations = [invocation for invocation, _ in options]
    settings = setting_names(run_tool(binary, "--show-settings"))
    outcomes = outcome_table(root)

    check_help(options, epilog)
    check_readme((root / "README.md").read_text(encoding="utf-8"), invocations, settings, outcomes)
    check_man((root / "doc/quillomat.1").read_text(encoding="utf-8"), invocations, settings, outcomes)
    events = event_names(root)
    check_protocol((root / "doc/host-protocol.md").read_text(encoding="utf-8"), events)

    for p in problems:
        print(p)
    if problems:
        print(f"check_docs: {len(problems)} disagreement(s) with the option, settings, outcome or event table")
        return 1
    print(f"check_docs: {len(invocations)} options, {len(settings)} settings and {len(outcomes)} outcomes "
          f"agree in the README, the manual page and --help; {len(events)} events in doc/host-protocol.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
