#!/usr/bin/env bash
# `listen --file` side by side with Debian's pocketsphinx_continuous -infile on
# the same audio and model: word error rate, real-time factor (wall seconds per
# second of audio, model load included) and peak resident memory. Audio: each
# LibriVox clip of pocketsphinx-testdata, then a long file made of them with
# silences between, short (one round) and long (ROUNDS rounds, default 20:
# about 11 minutes) to show memory does not grow with length. Run after
# scripts/build.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-20}
listen=${LISTEN:-build/listen}  # another build of the listener to compare, if given
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
model=/usr/share/pocketsphinx/model/en-us
data=/usr/share/pocketsphinx/test/data/librivox

# run NAME WAV REFERENCE: prints one line for each program.
run() {
  local name=$1 wav=$2 reference=$3 seconds
  seconds=$(soxi -D "$wav")
  printf '%s\t%s\n' "$wav" "$reference" >"$work/ref.txt"

  /usr/bin/time -f '%e %M' -o "$work/time" "$listen" --file "$wav" </dev/null >"$work/events"
  python3 -c 'import json,sys; print(" ".join(e["text"] for e in map(json.loads, open(sys.argv[1])) if e["type"]=="final"))' \
    "$work/events" >"$work/hyp.txt"
  read -r wall kib <"$work/time"
  printf '%-10s listen                   %s  RTF %.3f  peak RSS %d MB\n' "$name" \
    "$(python3 bench/wer.py "$work/ref.txt" "$work/hyp.txt")" "$(echo "$wall / $seconds" | bc -l)" $((kib / 1024))

  /usr/bin/time -f '%e %M' -o "$work/time" pocketsphinx_continuous -infile "$wav" -hmm $model/en-us \
    -lm $model/en-us.lm.bin -dict $model/cmudict-en-us.dict -logfn /dev/null 2>/dev/null |
    tr '\n' ' ' >"$work/hyp.txt"
  echo >>"$work/hyp.txt"
  read -r wall kib <"$work/time"
  printf '%-10s pocketsphinx_continuous  %s  RTF %.3f  peak RSS %d MB\n' "$name" \
    "$(python3 bench/wer.py "$work/ref.txt" "$work/hyp.txt")" "$(echo "$wall / $seconds" | bc -l)" $((kib / 1024))
}

all=""
sox -R -n -r 16000 -c 1 -b 16 "$work/gap.wav" synth 1.5 whitenoise vol 0.002
parts=()
while IFS= read -r line; do
  id=$(sed -E 's/.*\((.*)\)\s*$/\1/' <<<"$line")
  text=$(sed -E 's/<\/?s>//g; s/\(.*\)\s*$//; s/\s+/ /g; s/^ //; s/ $//' <<<"$line")
  run "${id##*-}" "$data/$id.wav" "$text"
  all="$all $text"
  parts+=("$data/$id.wav" "$work/gap.wav")
done <"$data/transcription"

sox "$work/gap.wav" "${parts[@]}" "$work/round.wav"
run "1 round" "$work/round.wav" "$all"
long=()
reference=""
for _ in $(seq "$rounds"); do long+=("$work/round.wav"); reference="$reference $all"; done
sox "${long[@]}" "$work/long.wav"
echo "long file: $(soxi -d "$work/long.wav")"
run "$rounds rounds" "$work/long.wav" "$reference"
