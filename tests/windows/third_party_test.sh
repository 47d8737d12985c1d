#!/usr/bin/env bash
# The pieces scripts/build-windows builds from Debian's source packages, each doing its job under
# Wine:
# - libavformat (third_party_probe media): the load tools' media files (made by make-media, and
#   the same stream in MP4 and Matroska) and a small HEVC stream give the codec, parameter sets,
#   packets (timestamps, flags, data) and size that ffprobe gives on Linux, and Annex B packets
#   after the filters;
# - OpenSSL (third_party_probe tls): TLS 1.2 and 1.3 handshakes with a Linux `openssl s_server`
#   on loopback holding an ECDSA certificate as the server stand-in does, and a line both ways;
# - plink.exe: its version banner, and a refused connection reported as such.
#
#   third_party_test.sh PROBE_EXE PLINK_EXE MAKE_MEDIA      (WINEPREFIX set)
set -uo pipefail
probe=$(realpath "$1")
plink=$(realpath -m "$2")
make_media=$3
export WINEDEBUG=-all
failed=0
check() { if [[ $2 == "$3" ]]; then echo "ok - $1"; else echo "FAIL - $1: expected '$3', got '$2'"; failed=1; fi; }
scratch=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Output goes to files, never into a pipe: Wine's background processes would keep a pipe open
# after the program ended. Windows programs end their lines with CRLF.
run_windows() {
  wine "$@" >"$scratch/out.txt" 2>&1 </dev/null
  local status=$?
  tr -d '\r' <"$scratch/out.txt"
  return "$status"
}

media=$scratch/media
if ! "$make_media" "$media" >"$scratch/make-media.log" 2>&1; then
  cat "$scratch/make-media.log"
  echo "FAIL - make-media could not make the media files"
  exit 1
fi
encode() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
encode -i "$media/high.ts" -c copy "$media/high.mp4"
encode -i "$media/high.ts" -c copy "$media/high.mkv"
encode -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 10 -c:v libx265 \
  -x265-params log-level=error "$media/hevc.ts"
encode -i "$media/hevc.ts" -c copy "$media/hevc.mkv"
# What ffprobe says of a file's video stream, in the probe's form.
ffprobe_view() {
  local ffprobe=(ffprobe -v error -select_streams v:0 -show_data_hash MD5)
  "${ffprobe[@]}" -show_entries stream=codec_name,extradata_hash -of csv=p=0 "$1" | grep -m 1 .
  "${ffprobe[@]}" -show_entries packet=pts,dts,flags,data_hash -of flat "$1"
  echo "size=$("${ffprobe[@]}" -show_entries stream=width,height -of csv=s=x:p=0 "$1" | grep -m 1 .)"
  echo "annex_b=yes"
}
# Matroska stores no DTS: libavformat guesses them from the decoder's reordering depth, and this
# build has no decoders. Their DTS are left out there.
without_guessed_dts() {
  if [[ $1 == *.mkv ]]; then grep -v '\.dts='; else cat; fi
}
for file in high.ts low.ts high.mp4 high.mkv hevc.ts hevc.mkv; do
  ffprobe_view "$media/$file" | without_guessed_dts "$file" >"$scratch/expected.txt"
  run_windows "$probe" media "$media/$file" | without_guessed_dts "$file" >"$scratch/got.txt"
  if diff "$scratch/expected.txt" "$scratch/got.txt" >"$scratch/diff.txt"; then
    echo "ok - libavformat reads $file as ffprobe does ($(sed -n 1p "$scratch/got.txt"), \
$(grep -c pts= "$scratch/got.txt") packets, $(grep size= "$scratch/got.txt"))"
  else
    echo "FAIL - libavformat reads $file otherwise than ffprobe (expected, got):"
    head -n 20 "$scratch/diff.txt"
    failed=1
  fi
done

# An ECDSA P-256 certificate, as the server stand-in's; the server reverses each line it reads.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
port=
for version in tls1_2:"TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384" \
  tls1_3:"TLSv1.3 TLS_AES_256_GCM_SHA384"; do
  openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -"${version%%:*}" \
    -cert "$scratch/cert.pem" -key "$scratch/key.pem" >"$scratch/server.txt" 2>&1 </dev/null &
  server=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$scratch/server.txt")
    [[ -n $port ]] && break
    sleep 0.1
  done
  got=$(run_windows "$probe" tls 127.0.0.1 "$port")
  check "OpenSSL: a ${version%%:*} handshake and a line both ways" "$got" "${version#*:} hello"
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=
done

if [[ ! -f $plink ]]; then
  echo "FAIL - no plink.exe at '$plink'"
  exit 1
fi
got=$(run_windows "$plink" -V)
check "plink.exe: its banner" "$(head -n 1 <<<"$got")" "plink: Release 0.78"
# The last server's port, closed now.
got=$(run_windows "$plink" -batch -P "$port" root@127.0.0.1 true)
check "plink.exe: a refused connection" "$got" "FATAL ERROR: Network error: Connection refused"
exit "$failed"
