#!/usr/bin/env bash
# nqhost end to end: a short call against the test bridge on the virtual devices (events, the bridge's record,
# exit status 0), the same on a terminal (the status line), a refusing bridge and one that ends the call
# (exit status 1 and the reason), Ctrl-C while the bridge does not answer, and what nqhost refuses before
# connecting (exit status 2).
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

wait_for_text() {  # file, text: true once the file holds the text (bounded)
  for _ in $(seq 1 400); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

sox -n -r 48000 -c 1 -b 16 "$work/mic.wav" synth 1 sine 440 gain -n -6 2>/dev/null || { fail "sox"; exit 1; }
export NQAUDIODEVICE=virtual NQVIRTUALINPUT="$work/mic.wav" NQVIRTUALOUTPUT="$work/speaker.wav"

# The same call on an 80-column terminal, at the same time as the call below (it runs longer, to see the
# engine's first loss reports): every status line fits (no wrapped remains), a rate reads "--" until one is
# measured rather than "0kb/s", jitter has its unit, and the loss of the bridge's mixed stream reads
# "downstream loss", not as the loss of a stream that was never announced. The bridge loses some of what it
# receives, and its report about the stream nqhost sends reads "upstream loss" with a figure above 0. A
# microphone recording during a call comes with a note that it records only while no send codec runs.
start_bridge tty --source echo --participants 1 --report-interval 200 --receive-loss 20
tty_bridge=${pids[-1]}
tty_command="$(printf '%q ' "$nqhost" "rtsp://127.0.0.1:$port/audio" --duration 7 --profile PCMU-8K-MONO \
  --record-wav "$work/tty-mic.wav")"
NQVIRTUALOUTPUT="$work/tty-speaker.wav" script -qefc "stty cols 80 rows 24; exec $tty_command" /dev/null \
  >"$work/tty.out" 2>&1 </dev/null &
tty_host=$!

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

wait "$tty_host"
status=$?
kill -INT "$tty_bridge"; wait "$tty_bridge" 2>/dev/null
[ "$status" -eq 0 ] || fail "terminal call exit status $status"
python3 - "$work/tty.out" <<'PY' || fail "the status line on an 80-column terminal"
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read().replace("\x1b[K", "")
pieces = re.split(r"[\r\n]", text)
status = [p for p in pieces if p.startswith("mic ")]
problems = []
if not status: problems.append("no status line")
problems += ["%d columns: %s" % (len(p), p) for p in status if len(p) > 79]
problems += ["a rate of 0 before one was measured: " + p for p in status if re.search(r"\b0kb/s", p)]
problems += ["jitter without its unit: " + p for p in status if not re.search(r" jitter (--|\d+ ms)( |$)", p)]
announced = set(re.findall(r"stream (\d+) added", text))
for p in pieces:
    reported = re.search(r"loss on stream (\d+)", p)
    if reported and reported.group(1) not in announced: problems.append("a stream never announced: " + p)
if not any(p.startswith("[") and "downstream loss:" in p for p in pieces): problems.append("no downstream loss line")
if not any(p.startswith("[") and re.search(r"upstream loss: [1-9]", p) for p in pieces):
    problems.append("no upstream loss line above 0")
if "--record-wav records only while no send codec runs" not in text: problems.append("no note on --record-wav")
for problem in problems[:10]: print(problem)
sys.exit(1 if problems else 0)
PY

# A lossy call shorter than the engine's report interval, with a control document that starts a recording: the
# summary's upstream loss is the loss the events reported (each figure weighted by how long it stood), its byte
# counts say none were reported rather than 0 kB, and the control document waits for the audio path it needs.
start_bridge lossy --source echo --report-interval 200 --receive-loss 20
mkdir -p "$work/lossy-recording"
printf '<audio><local_recording><command>record_start</command><directory>%s</directory></local_recording></audio>' \
  "$work/lossy-recording" >"$work/lossy-control.xml"
"$nqhost" "rtsp://127.0.0.1:$port/audio" --json --duration 4 --profile PCMU-8K-MONO \
  --control "$work/lossy-control.xml" >"$work/lossy.out" 2>"$work/lossy.err"
status=$?
kill -INT "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
[ "$status" -eq 0 ] || fail "lossy call exit status $status: $(cat "$work/lossy.err")"
grep -q "refused" "$work/lossy.err" && fail "lossy call: $(cat "$work/lossy.err")"
python3 - "$work/lossy.out" <<'PY' || fail "the lossy call's summary does not agree with its events"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
announced = {e["stream"]["id"] for e in events if e["event"] == "audio_stream_added"}
upstream = [(e["t"], e["stream"][e["event"]]) for e in events
            if e["event"] in ("rx_loss", "tx_loss") and e["stream"]["id"] not in announced | {0}
            and e["stream"][e["event"]] >= 0]
summary = events[-1]
problems = []
if summary["event"] != "summary": problems.append("the last line is no summary")
elif not upstream: problems.append("no upstream loss reported")
else:
    ends = [t for t, _ in upstream[1:]] + [summary["seconds"]]
    weighted = sum(v * (end - t) for (t, v), end in zip(upstream, ends))
    mean = weighted / (summary["seconds"] - upstream[0][0])
    if abs(summary["upstream_loss"] - mean) > 1:
        problems.append("summary upstream loss %s, events %.1f" % (summary["upstream_loss"], mean))
    # The byte counts are those of the latest conditions report that measured audio flowing, or none at all:
    # never 0 kB standing for "not reported yet".
    def flowing(c):
        return any(c.get(d, {}).get("kbps", 0) > 0 for d in ("upstream", "downstream"))
    counted = [e["conditions"] for e in events if e["event"] == "audio_update_conditions" and flowing(e["conditions"])]
    expected = (counted[-1]["sent"], counted[-1]["received"]) if counted else (None, None)
    if (summary["sent_kb"], summary["received_kb"]) != expected:
        problems.append("byte counts %s, events %s" % ((summary["sent_kb"], summary["received_kb"]), expected))
for problem in problems: print(problem)
sys.exit(1 if problems else 0)
PY
ls "$work/lossy-recording" | grep -q . || fail "the control document's recording left no file"

# --duration counts from the connection, the wait for the audio path that a control document needs included:
# local audio with a control document and --duration 1 lasts about a second (the summary counts from the
# connection too), not the wait (3 s here, where local audio shows no output meter) and then the duration.
"$nqhost" --json --duration 1 --control "$work/lossy-control.xml" >"$work/short.out" 2>"$work/short.err"
status=$?
[ "$status" -eq 0 ] || fail "short local call exit status $status: $(cat "$work/short.err")"
python3 - "$work/short.out" <<'PY' || fail "--duration 1 with a control document"
import json, sys
summary = [json.loads(line) for line in open(sys.argv[1])][-1]
if summary.get("event") != "summary" or not 0.9 <= summary["seconds"] < 3:
    print("the call lasted %s s" % summary.get("seconds"))
    sys.exit(1)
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

# Ctrl-C while nqhost waits for a bridge that does not answer, connecting (the bridge never answers) and leaving
# (the bridge holds TEARDOWN's answer): the first Ctrl-C says that nqhost leaves once the bridge answers, the
# second quits at once with exit status 1. Each row: case, bridge option, the line that shows nqhost has got that
# far, the bridge's line that shows nqhost waits for its answer (before the second Ctrl-C; the wait for TEARDOWN's
# answer lasts 2 s at most).
while IFS='|' read -r case option reached waiting; do
  # shellcheck disable=SC2086
  start_bridge "$case" $option
  "$nqhost" "rtsp://127.0.0.1:$port/audio" --duration 30 >"$work/$case.out" 2>"$work/$case.err" &
  host=$!
  wait_for_text "$work/$case.out" "$reached" || fail "$case: nqhost did not get as far as '$reached'"
  kill -INT "$host"
  wait_for_text "$work/$case.err" "leaving as soon as the bridge answers (Ctrl-C again to quit now)" ||
    fail "$case: the first Ctrl-C printed: $(cat "$work/$case.err")"
  [ -z "$waiting" ] || wait_for_text "$work/$case.log" "$waiting" || fail "$case: the bridge saw no '$waiting'"
  kill -INT "$host"
  for _ in $(seq 1 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$host" 2>/dev/null && { fail "$case: the second Ctrl-C did not quit at once"; kill -KILL "$host"; }
  wait "$host"
  status=$?
  [ "$status" -eq 1 ] || fail "$case: quitting exit status $status"
done <<'TABLE'
connecting|--never-answer|connecting to|
leaving|--hold-teardown|connected to|testbridge: TEARDOWN held
TABLE

# What cannot work is refused before connecting (the bridge sees no connection): exit status 2, one line that
# says why. Each row: arguments (the URL last; BRIDGE is the bridge's URL), then a part of the line.
start_bridge refusals
bridge_url="rtsp://127.0.0.1:$port/audio"
mkdir -p "$work/folder"
touch "$work/unreadable.wav"; chmod 000 "$work/unreadable.wav"
mkfifo "$work/fifo.wav" "$work/fifo.nqm" "$work/fifo.cred" "$work/fifo.xml"
touch "$work/plain.txt"
# The rows run at once (each starts the library), and are judged once all have ended.
rows=()
while IFS='|' read -r args expected; do
  # Root reads any file: the unreadable file is no case then.
  [ "$(id -u)" -eq 0 ] && [[ "$args" == *unreadable* ]] && continue
  args="${args//BRIDGE/$bridge_url}"
  args="${args//WORK/$work}"
  rows+=("$args|${expected//WORK/$work}")
done <<'TABLE'
--protocol sctp BRIDGE|--protocol: sctp not in
--dscp 99 BRIDGE|--dscp: Value 99 not in range
--no-such-option|--no-such-option
--record-composite a.pkt BRIDGE|needs a file name ending in .nqm
--profile SPEEX-48K-MONO BRIDGE|--profile "SPEEX-48K-MONO" is no encoding; one of L16-8K-MONO
--receive-profile pcmu BRIDGE|--receive-profile "pcmu" is no encoding
--input nosuch BRIDGE|--input "nosuch" names no input device; the input devices: "Virtual Input"
--output nosuch BRIDGE|--output "nosuch" names no output device; the output devices: "Virtual Output"
--play WORK/missing.wav BRIDGE|--play WORK/missing.wav: no such file
--play WORK/unreadable.wav BRIDGE|--play WORK/unreadable.wav: cannot be read
--play WORK/folder BRIDGE|a folder, not a file
--record-wav WORK/none/mic.wav BRIDGE|the folder WORK/none does not exist
--record-folder WORK/none BRIDGE|--record-folder WORK/none: the folder WORK/none does not exist
--record-folder WORK/plain.txt BRIDGE|--record-folder WORK/plain.txt: not a folder
--record-folder WORK/fifo.wav BRIDGE|--record-folder WORK/fifo.wav: not a folder
--credential-file WORK/fifo.cred BRIDGE|--credential-file WORK/fifo.cred: not a regular file
--control WORK/fifo.xml BRIDGE|--control WORK/fifo.xml: not a regular file
--control WORK/missing.xml BRIDGE|--control WORK/missing.xml: no such file
--play WORK/fifo.wav BRIDGE|--play WORK/fifo.wav: not a regular file
--record-wav WORK/fifo.wav BRIDGE|--record-wav WORK/fifo.wav: not a regular file
--record-composite WORK/fifo.nqm BRIDGE|--record-composite WORK/fifo.nqm: not a regular file
rtsp://127.0.0.1:0/audio|has port 0; a port is 1 to 65535
rtsp://127.0.0.1:65536/audio|has port 65536
rtsp://|names no host
rtsp://:8554/audio|names no host
127.0.0.1|names no port
--duration -1 BRIDGE|--duration must be 0 (until Ctrl-C) or more seconds
TABLE
row_pids=()
for i in "${!rows[@]}"; do
  # Bounded: a command line that is not refused would join the call until Ctrl-C.
  # shellcheck disable=SC2086
  timeout 30 "$nqhost" ${rows[$i]%%|*} >"$work/usage$i.out" 2>"$work/usage$i.err" &
  row_pids+=($!)
done
for i in "${!rows[@]}"; do
  wait "${row_pids[$i]}"
  status=$?
  args="${rows[$i]%%|*}"
  expected="${rows[$i]#*|}"
  [ "$status" -eq 2 ] || fail "'$args' exit status $status"
  [ "$(wc -l <"$work/usage$i.err")" -eq 1 ] || fail "'$args' printed $(wc -l <"$work/usage$i.err") lines"
  grep -qF -- "$expected" "$work/usage$i.err" || fail "'$args' printed: $(cat "$work/usage$i.err")"
done
kill -INT "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
grep -q "signalling: 0 connection" "$work/refusals.log" || fail "a refused command line connected to the bridge"

if [ "$failures" -gt 0 ]; then
  echo "--- nqhost output"; cat "$work/call.out" "$work/call.err"; echo "--- bridge"; cat "$work/call.log"
  exit 1
fi
echo "nqhost end to end: ok"
