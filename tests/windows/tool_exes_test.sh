#!/usr/bin/env bash
# fennick.exe and dorvik.exe under Wine, as a Windows run starts them: exit statuses of bad
# starts (a port in use among them); their lines ending in LF as on Linux; fennick serving a one-second clip on 127.0.0.1 that ffprobe reads, its frame log, and
# Ctrl+C ending it with status 0 and the log flushed; dorvik's warning for a refused
# connection and Ctrl+C ending it with 0.
#
#   tool_exes_test.sh FENNICK_EXE DORVIK_EXE      (WINEPREFIX set)
set -uo pipefail
fennick=$(realpath "$1")
dorvik=$(realpath "$2")
failed=0
check() { if [[ $2 == "$3" ]]; then echo "ok - $1"; else echo "FAIL - $1: expected '$3', got '$2'"; failed=1; fi; }
contains() { if [[ $2 == *"$3"* ]]; then echo "ok - $1"; else echo "FAIL - $1: no '$3' in: $2"; failed=1; fi; }
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
export WINEDEBUG=-all
cd "$scratch" || exit 1
# Output goes to files, never into a pipe: Wine's background processes would hold it open.
text() { tr -d '\r' <"$1"; }
wait_for() {  # FILE TEXT: up to 30 s
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Ctrl+C reaches a Wine program as SIGINT: its status and how long it took to end.
interrupt() {
  local started
  started=$(date +%s%N)
  kill -INT "$1"
  wait "$1"
  status=$?
  ms=$((($(date +%s%N) - started) / 1000000))
}

ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 -g 30 \
  -bsf:v h264_mp4toannexb -f mpegts clip.ts </dev/null || { echo "FAIL - no clip"; exit 1; }

wine "$fennick" --local-interface=127.0.0.1 --fps-primary 30 </dev/null >out.txt 2>err.txt
check "fennick, a bad command line: status" "$?" 2
contains "fennick, a bad command line: the line" "$(text err.txt)" "fennick: "
check "fennick's lines end in LF alone" "$(grep -c $'\r' err.txt)" 0
wine "$fennick" --local-interface=127.0.0.1 --fps-primary 30 --no-secondary \
  'files="missing.ts";count=1' </dev/null >out.txt 2>err.txt
check "fennick, a missing file: status" "$?" 1
wine "$fennick" --local-interface=192.0.2.1 --fps-primary 30 --no-secondary \
  'files="clip.ts";count=1' </dev/null >out.txt 2>err.txt
check "fennick, an address no interface has: status" "$?" 1
contains "fennick, an address no interface has: the line" "$(text err.txt)" \
  "no network interface of this host has the address 192.0.2.1"

wine "$fennick" --local-interface=127.0.0.1 --fps-primary 30 --no-secondary \
  'files="clip.ts";count=2' --frame-log frames.log </dev/null >out.txt 2>err.txt &
pids+=($!)
if wait_for out.txt "camera(s) on 127.0.0.1"; then
  probe=$(timeout 20 ffprobe -v error -read_intervals '%+#20' -select_streams v:0 \
    -show_entries stream=codec_name,width -of csv=p=0 http://127.0.0.1:4985/92-61-00-00-00-02 \
    </dev/null 2>&1 | sort -u | grep .)
  check "ffprobe reads camera 2" "$probe" "h264,320"
  check "an unknown camera" "$(curl -s -o /dev/null -w '%{http_code}' \
    http://127.0.0.1:4985/92-61-00-00-00-03)" 404
  # The stream port is this fennick's alone (on Windows SO_REUSEADDR would share it).
  wine "$fennick" --local-interface=127.0.0.1 --fps-primary 30 --no-secondary \
    'files="clip.ts";count=1' </dev/null >out2.txt 2>err2.txt
  check "a second fennick, the port in use: status" "$?" 1
  contains "a second fennick, the port in use: the line" "$(text err2.txt)" \
    "fennick: cannot listen on 127.0.0.1:4985: "
  interrupt "${pids[0]}"
  check "fennick, Ctrl+C: status" "$status" 0
  ((ms < 5000)) && echo "ok - fennick ended ${ms} ms after Ctrl+C" ||
    { echo "FAIL - fennick ended only ${ms} ms after Ctrl+C"; failed=1; }
  check "the frame log's lines end in LF alone" "$(grep -c $'\r' frames.log)" 0
  check "the frame log's lines have 7 fields" \
    "$(awk 'NF != 7' frames.log | wc -l) $(($(wc -l <frames.log) > 30))" "0 1"
  # Sent minus due, per frame: how late the pacing is under Wine.
  awk '{print $1 - $2}' frames.log | sort -n |
    awk '{a[NR] = $1} END {printf "# pacing: median lateness %d us over %d frames\n", a[int(NR / 2) + 1], NR}'
else
  echo "FAIL - fennick did not start: $(text err.txt)"
  failed=1
fi

wine "$dorvik" --count 2 --url rtsp://127.0.0.1/a </dev/null >out.txt 2>err.txt
check "dorvik, a bad command line: status" "$?" 2
wine "$dorvik" --disable-restart --url rtsp://127.0.0.1:1/none </dev/null >out.txt 2>err.txt &
pids+=($!)
if wait_for out.txt "WARNING"; then
  contains "dorvik, a refused connection" "$(text out.txt)" \
    "dorvik: WARNING: rtsp://127.0.0.1:1/none: connect failed: "
  interrupt "${pids[1]}"
  check "dorvik, Ctrl+C: status" "$status" 0
  check "dorvik's lines end in LF alone" "$(grep -c $'\r' out.txt)" 0
else
  echo "FAIL - dorvik gave no warning: $(text out.txt) $(text err.txt)"
  failed=1
fi
exit "$failed"
