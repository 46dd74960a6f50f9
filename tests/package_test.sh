#!/usr/bin/env bash
# The program built alone, as a user without the test libraries would (they
# are hidden from CMake here), then packaged with `cpack -G DEB`: the
# package's files and relations, and its binary, unpacked, transcribing a
# real recording. Usage: package_test.sh SOURCE_FOLDER
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
# Runs a step quietly; on failure shows what it said.
step() {
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "failed: $*"; }
}

step cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
step cmake --build "$work/build"
[ ! -e "$work/build/tests" ] || fail "the tests were configured without being asked for"
step cpack -G DEB --config "$work/build/CPackConfig.cmake" -B "$work/build"
deb=$(ls "$work"/build/listen_*.deb)

# The binary and its manual page, nothing else.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/listen ./usr/share/man/man1/listen.1.gz " ] || fail "files: $files"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libavformat59 libavcodec59 libswresample4 libpulse0 libcurl4 libssl3 \
  libopenblas0 libopenblas0-pthread libfftw3-single3 zlib1g; do
  grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done
! grep -q sphinx <<<"$depends" || fail "Depends names a speech library the program no longer links: $depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = "ca-certificates" ] ||
  fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

dpkg-deb -x "$deb" "$work/root"
zcat "$work/root/usr/share/man/man1/listen.1.gz" | grep -q '^\.TH LISTEN 1' || fail "manual page"
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav
out=$("$work/root/usr/bin/listen" --file "$clip" </dev/null 2>"$work/err") || fail "exit status $?: $out"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
[ "$(head -n 1 <<<"$out")" = '{"type":"ready"}' ] || fail "first line: $out"
grep -q '"type":"final","text":"[^"]*amiable' <<<"$out" || fail "no final with the recording's words: $out"
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB; Depends: $depends"
