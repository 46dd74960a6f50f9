#!/usr/bin/env bash
# Writes the benchmark corpus into folder $1: the LibriVox and card recordings
# of pocketsphinx-testdata, and copies passed through a telephone band (8 kHz,
# 300-3400 Hz) and back to 16 kHz. Makes wide.txt and tele.txt manifests
# ("PATH<TAB>REFERENCE" lines).
set -euo pipefail
out=$1
mkdir -p "$out"
data=/usr/share/pocketsphinx/test/data
: >"$out/wide.txt"
: >"$out/tele.txt"
for set in librivox/transcription cards/cards.transcription; do
  dir=$data/$(dirname "$set")
  while IFS= read -r line; do
    id=$(sed -E 's/.*\((.*)\)\s*$/\1/' <<<"$line")
    text=$(sed -E 's/<\/?s>//g; s/\(.*\)\s*$//; s/\s+/ /g; s/^ //; s/ $//' <<<"$line")
    wav=$dir/$id.wav
    printf '%s\t%s\n' "$wav" "$text" >>"$out/wide.txt"
    sox -q "$wav" -r 8000 "$out/8k-$id.wav" sinc 300-3400 2>/dev/null
    sox -q "$out/8k-$id.wav" -r 16000 "$out/tele-$id.wav" 2>/dev/null
    printf '%s\t%s\n' "$out/tele-$id.wav" "$text" >>"$out/tele.txt"
  done <"$data/$set"
done
