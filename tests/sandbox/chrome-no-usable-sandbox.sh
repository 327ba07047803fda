#!/bin/sh
# Chrome on a machine where its sandbox cannot start (a kernel or a
# container profile that refuses the namespaces it needs): without
# --no-sandbox it ends at once as Chromium does there, with its fatal log
# line on standard error; with it, it is the sandbox's Chrome
# (chrome-wrapper.sh). Each start's arguments are appended to
# $QUILLOMAT_LAUNCH_LOG when that is set.
if [ -n "${QUILLOMAT_LAUNCH_LOG}" ]; then
  printf '%s\n' "$*" >> "${QUILLOMAT_LAUNCH_LOG}"
fi
for arg in "$@"; do
  if [ "$arg" = "--no-sandbox" ]; then
    exec "$(dirname "$0")/chrome-wrapper.sh" "$@"
  fi
done
echo "[$$:$$:1217/104104.029665:FATAL:content/browser/zygote_host/zygote_host_impl_linux.cc:132] No usable sandbox! If this is a Debian system, please install the chromium-sandbox package to solve this problem. If you want to live dangerously and need an immediate workaround, you can try using --no-sandbox." >&2
# A fatal log line ends Chrome with a trap.
kill -TRAP $$
