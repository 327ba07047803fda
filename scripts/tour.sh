# shellcheck shell=bash
# The demo's tour on the local sandbox web client, sourced by scripts/demo.sh
# and scripts/container-check.sh: start the sandbox, log in by QR, send a
# text, send a file with a caption, close the browser, check what the
# sandbox received.
#
# The caller sets, before the steps:
#   WORK      a scratch directory (the sandbox's state, each run's output)
#   TOOL      an array: the command that runs the tool, the options follow
#             ("$BIN", or `podman exec ... quillomat` for a container)
#   STORAGE   the tool's storage directory as this shell sees it
# and may then set USER_ID and redefine fail(). The tool gets its settings
# from the caller (the environment, or the options of TOOL).

USER_ID=demo
PHONE=9876543210
CHAT=919876543210          # the number as the tool normalises it
SANDBOX="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/sandbox" && pwd)"
SANDBOX_PID=""
RUN_PID=""

say()  { printf '\n\033[1m== %s\033[0m\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

# Starts the sandbox on the loopback; sets SANDBOX_PID and PORT.
tour_start_sandbox() {
  say "Starting the sandbox web client"
  python3 "$SANDBOX/server.py" --port 0 --state-dir "$WORK/sandbox" >"$WORK/sandbox.out" 2>"$WORK/sandbox.err" &
  SANDBOX_PID=$!
  for _ in $(seq 100); do
    grep -q '^SANDBOX_PORT=' "$WORK/sandbox.out" 2>/dev/null && break
    kill -0 "$SANDBOX_PID" 2>/dev/null || { cat "$WORK/sandbox.err" >&2; fail "sandbox did not start"; }
    sleep 0.1
  done
  PORT="$(sed -n 's/^SANDBOX_PORT=//p' "$WORK/sandbox.out")"
  [ -n "$PORT" ] || fail "sandbox did not report its port"
  echo "sandbox on https://127.0.0.1:$PORT (Chrome sees it as https://web.whatsapp.com)"

  sandbox POST config '{"contacts": [{"name": "Demo Contact", "phone": "919876543210", "time": "10:45"}]}' >/dev/null

  DEBUG_PORT="$(python3 -c '
import sys
h = 0
for c in sys.argv[1]:
    h = (h * 31 + ord(c)) % 1000003
print(9200 + h % 790)' "$USER_ID")"
  if python3 -c 'import socket, sys; s = socket.socket(); s.settimeout(0.5); sys.exit(s.connect_ex(("127.0.0.1", int(sys.argv[1]))) != 0)' "$DEBUG_PORT"; then
    fail "port $DEBUG_PORT (user id $USER_ID) is already in use; the tool would attach to that browser"
  fi
}

# sandbox GET|POST endpoint [json]
sandbox() {
  python3 - "$PORT" "$@" <<'EOF'
import json, ssl, sys, urllib.request
port, method, op = sys.argv[1:4]
body = sys.argv[4].encode() if len(sys.argv) > 4 else (b"{}" if method == "POST" else None)
req = urllib.request.Request("https://127.0.0.1:%s/__sandbox/%s" % (port, op), data=body,
                             method=method, headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, context=ssl._create_unverified_context(), timeout=10) as r:
    print(json.dumps(json.loads(r.read()), indent=1))
EOF
}

# run NAME ARGS...: runs the tool to its end, shows its output, sets STATUS
run() {
  local name=$1; shift
  say "quillomat $*"
  set +e
  "${TOOL[@]}" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null
  STATUS=$?
  set -e
  cat "$WORK/$name.out"
  [ -s "$WORK/$name.err" ] && sed 's/^/stderr: /' "$WORK/$name.err"
  echo "(exit status $STATUS)"
}

# ---- 1: log in by QR code
tour_login() {
  say "quillomat --user-id $USER_ID   (waits for the QR to be scanned)"
  "${TOOL[@]}" --user-id "$USER_ID" >"$WORK/login.out" 2>"$WORK/login.err" </dev/null &
  RUN_PID=$!
  QR="$STORAGE/QR_$USER_ID.jpg"
  for _ in $(seq 1200); do
    [ -s "$QR" ] && break
    kill -0 "$RUN_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$QR" ] || { cat "$WORK/login.out" "$WORK/login.err"; fail "no QR image appeared at $QR"; }
  echo "QR image written: $QR ($(stat -c %s "$QR") bytes); scanning it in the sandbox"
  sleep 0.5
  sandbox POST scan
  set +e; wait "$RUN_PID"; STATUS=$?; set -e
  RUN_PID=""
  cat "$WORK/login.out"; [ -s "$WORK/login.err" ] && sed 's/^/stderr: /' "$WORK/login.err"
  echo "(exit status $STATUS)"
  [ "$STATUS" -eq 0 ] || fail "login run ended with status $STATUS"
  grep -q '^Session initialized successfully\.$' "$WORK/login.out" || fail "login run did not initialise the session"
  [ -f "$STORAGE/whatsapp_login_success_$USER_ID.txt" ] || fail "no login marker"
}

# ---- 2: a text with a line break (the tool turns \n into a line feed)
tour_text() {
  run text --user-id "$USER_ID" --phone "$PHONE" --message 'Hello from Quillomat\nsecond line'
  [ "$STATUS" -eq 0 ] || fail "text run ended with status $STATUS"
  grep -q '^Text Sent\.$' "$WORK/text.out" || fail "text run did not send"
}

# ---- 3: a file with a caption
# tour_file PATH [PATH_FOR_THE_TOOL]: writes the file at PATH; the tool is
# given the second path (the same file as the tool sees it), else PATH.
tour_file() {
  FILE=$1
  { echo "Quillomat demo file"; date -u; head -c 512 /dev/urandom | od -An -tx1; } >"$FILE"
  run file --user-id "$USER_ID" --phone "$PHONE" --file "${2:-$FILE}" --message caption
  [ "$STATUS" -eq 0 ] || fail "file run ended with status $STATUS"
  grep -q '^File Dispatched and Sent\.$' "$WORK/file.out" || fail "file run did not dispatch"
}

# ---- 4: close the background browser
tour_close() {
  run close --user-id "$USER_ID" --close
  [ "$STATUS" -eq 0 ] || fail "close run ended with status $STATUS"
}

# ---- what reached the web client
tour_received() {
  say "What the sandbox web client received"
  sandbox GET received | tee "$WORK/received.json"
  python3 - "$WORK/received.json" "$FILE" "$CHAT" <<'EOF' || fail "the web client did not receive what was sent"
import hashlib, json, os, sys
got = json.load(open(sys.argv[1]))
path, chat = sys.argv[2], sys.argv[3]
data = open(path, "rb").read()
want_text = {"kind": "text", "chat": chat, "text": "Hello from Quillomat\nsecond line"}
want_file = {"kind": "file", "chat": chat, "name": os.path.basename(path), "type": "text/plain",
             "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "caption": "caption"}
ok = True
for want in (want_text, want_file):
    match = [g for g in got if all(g.get(k) == v for k, v in want.items() if k != "type")]
    print("%-4s %s" % ("ok" if match else "MISSING", json.dumps(want)))
    ok = ok and bool(match)
if ok:
    print("file SHA-256 matches the local file: %s" % want_file["sha256"])
sys.exit(0 if ok else 1)
EOF
}
