#!/usr/bin/env python3
"""Checks the relative links of the project's Markdown files: every linked
file exists, and every #anchor names a heading of its file (as GitHub makes
anchors from headings). Links to other sites are not followed.

    tools/check_links.py ROOT    checks ROOT/README.md and ROOT/doc/*.md
"""
import os
import re
import sys

LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")


def prose_lines(text):
    """(number, line) of each line outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped,
    blanks made hyphens."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    result = set()
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else "%s-%d" % (base, n))
    return result


def check(path, cache):
    problems = []
    text = open(path, encoding="utf-8").read()
    for number, line in prose_lines(text):
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            file_part, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(where):
                problems.append("%s:%d: %s: no file %s" % (path, number, target, where))
                continue
            if not anchor:
                continue
            if not where.endswith(".md"):
                problems.append("%s:%d: %s: an anchor into a file that is not Markdown" % (path, number, target))
                continue
            if where not in cache:
                cache[where] = anchors(open(where, encoding="utf-8").read())
            if anchor not in cache[where]:
                problems.append("%s:%d: %s: %s has no heading with the anchor #%s" % (
                    path, number, target, where, anchor))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    root = sys.argv[1]
    doc = os.path.join(root, "doc")
    files = [os.path.join(root, "README.md")]
    files += sorted(os.path.join(doc, f) for f in os.listdir(doc) if f.endswith(".md"))
    cache = {}
    problems = []
    for f in files:
        problems += check(f, cache)
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("check_links: %d files, every relative link resolves" % len(files))


if __name__ == "__main__":
    main()
