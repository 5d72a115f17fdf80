#!/usr/bin/env bash
# nqhost end to end: a short call against the test bridge on the virtual devices (events, the bridge's record,
# exit status 0), a refusing bridge and one that ends the call (exit status 1 and the reason), and usage errors
# (exit status 2).
# Usage: check.sh <nqhost> <testbridge>
set -uo pipefail
nqhost="$1"
bridge="$2"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

start_bridge() {  # name, bridge options...; sets port
  local name="$1"; shift
  "$bridge" --port 0 --port-file "$work/$name.port" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
  port="$(cat "$work/$name.port" 2>/dev/null)"
  [ -n "$port" ] || { fail "bridge $name did not start"; cat "$work/$name.log"; exit 1; }
}

sox -n -r 48000 -c 1 -b 16 "$work/mic.wav" synth 1 sine 440 gain -n -6 2>/dev/null || { fail "sox"; exit 1; }
export NQAUDIODEVICE=virtual NQVIRTUALINPUT="$work/mic.wav" NQVIRTUALOUTPUT="$work/speaker.wav"

# A call of a few seconds.
start_bridge call --source echo --participants 1 --report-interval 500
"$nqhost" "rtsp://127.0.0.1:$port/audio" --json --duration 4 --site "check site" --email check@example.invalid \
  --profile PCMU-8K-MONO >"$work/call.out" 2>"$work/call.err"
status=$?
kill -INT "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
[ "$status" -eq 0 ] || fail "call exit status $status: $(cat "$work/call.err")"
for event in '"event":"input_meter"' '"event":"output_meter"' '"event":"audio_stream_added"' \
             '"event":"audio_site_changed"' '"event":"audio_update_conditions"' '"event":"summary"'; do
  grep -q "$event" "$work/call.out" || fail "no $event in nqhost's output"
done
grep -q '"site":"Participant 1"' "$work/call.out" || fail "the second participant's site name was not reported"
grep -qE 'RTP from SSRC [0-9]+: [1-9][0-9]* packet\(s\).*types 0x' "$work/call.log" || fail "the bridge received no PCMU audio"
grep -qE 'SDES 2 "check site"' "$work/call.log" || fail "the bridge did not see the site name"
grep -q 'BYE' "$work/call.log" || fail "the bridge saw no BYE"
grep -qE 'TEARDOWN: 1x200' "$work/call.log" || fail "the bridge saw no TEARDOWN"
grep -qE '"output_meter_peak":[1-9]' "$work/call.out" || fail "the speaker played nothing"
python3 - "$work/call.out" <<'PY' || fail "nqhost printed a line that is not one JSON object"
import json, sys
for line in open(sys.argv[1]):
    json.loads(line)
PY

# A bridge that refuses the meeting: exit status 1 and the bridge's reason.
start_bridge full --meeting-limit 0
"$nqhost" "rtsp://127.0.0.1:$port/audio" --duration 1 >"$work/full.out" 2>"$work/full.err"
status=$?
[ "$status" -eq 1 ] || fail "refused call exit status $status"
grep -q "Meeting size limit of" "$work/full.err" || fail "refused call did not print the reason: $(cat "$work/full.err")"

# A bridge whose meeting fills up during the call: the engine ends the call, nqhost prints the reason and exits 1.
start_bridge incall --meeting-full-in-call 3
"$nqhost" "rtsp://127.0.0.1:$port/audio" --duration 20 >"$work/incall.out" 2>"$work/incall.err"
status=$?
[ "$status" -eq 1 ] || fail "call ended by the bridge: exit status $status"
grep -q "disconnected: Meeting size limit of 3 reached" "$work/incall.err" ||
  fail "call ended by the bridge did not print the reason: $(cat "$work/incall.err")"

# Usage errors: exit status 2 and one line.
for args in "--protocol sctp x" "--dscp 99 x" "--no-such-option" "--record-composite a.pkt x"; do
  # shellcheck disable=SC2086
  "$nqhost" $args >"$work/usage.out" 2>"$work/usage.err"
  status=$?
  [ "$status" -eq 2 ] || fail "'$args' exit status $status"
  [ "$(wc -l <"$work/usage.err")" -eq 1 ] || fail "'$args' printed $(wc -l <"$work/usage.err") lines"
done

if [ "$failures" -gt 0 ]; then
  echo "--- nqhost output"; cat "$work/call.out" "$work/call.err"; echo "--- bridge"; cat "$work/call.log"
  exit 1
fi
echo "nqhost end to end: ok"
