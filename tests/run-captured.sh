#!/bin/sh
# Runs a command with its output in a file, then shows it. Under Wine, helper
# processes (and detached children of the tests) can inherit the output pipe
# and keep ctest waiting for end-of-file long after the test has ended.
log=$(mktemp)
"$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
exit $status
