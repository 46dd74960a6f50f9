#!/usr/bin/env bash
# The recognizer side by side with Debian's pocketsphinx_continuous on the
# same recordings and model: word error rate, decoding speed (real-time
# factor: CPU seconds per second of audio), model load time and memory.
# Run after scripts/build.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench/speech_corpus.sh "$work"
model=/usr/share/pocketsphinx/model/en-us

for set in wide tele; do
  echo "== $set-band recordings, one fresh decoder per recording"
  echo -n "listen decoder:          "
  build/bench/decoder_bench <"$work/$set.txt" | tail -n 1
  : >"$work/hyp.txt"
  start=$(date +%s.%N)
  cpu=0
  while IFS=$'\t' read -r wav _; do
    /usr/bin/time -f '%U %S' -o "$work/time" pocketsphinx_continuous -infile "$wav" \
      -hmm $model/en-us -lm $model/en-us.lm.bin -dict $model/cmudict-en-us.dict \
      -logfn /dev/null 2>/dev/null | tr '\n' ' ' >>"$work/hyp.txt"
    echo >>"$work/hyp.txt"
    cpu=$(awk -v c="$cpu" '{print c + $1 + $2}' "$work/time")
  done <"$work/$set.txt"
  audio=$(cut -f1 "$work/$set.txt" | xargs -n1 soxi -D | paste -sd+ | bc)
  echo -n "pocketsphinx_continuous: "
  echo "$(python3 bench/wer.py "$work/$set.txt" "$work/hyp.txt")  process RTF $(echo "scale=3; $cpu / $audio" | bc) (load included)"
done
echo "== one decoder kept across the recordings (a long live call)"
echo -n "wide: "; build/bench/decoder_bench --warm <"$work/wide.txt" | tail -n 1
echo -n "tele: "; build/bench/decoder_bench --warm <"$work/tele.txt" | tail -n 1
