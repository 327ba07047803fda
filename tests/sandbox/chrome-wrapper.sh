#!/bin/sh
# Chrome as the tool launches it, but with web.whatsapp.com pointed at the
# local sandbox. The port comes from the environment the tool passes down.
if [ -z "${QUILLOMAT_SANDBOX_PORT}" ]; then
  echo "chrome-wrapper: QUILLOMAT_SANDBOX_PORT is not set" >&2
  exit 1
fi
exec /usr/bin/chromium "$@" \
  --host-resolver-rules="MAP web.whatsapp.com 127.0.0.1:${QUILLOMAT_SANDBOX_PORT}" \
  --ignore-certificate-errors \
  --disable-background-networking \
  --disable-component-update \
  --disable-sync \
  --disable-quic
