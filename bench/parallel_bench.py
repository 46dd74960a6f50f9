#!/usr/bin/env python3
"""File mode on several cores: wall-clock time (start-up included), peak
resident memory and word error rate of `listen --file` with 1, 2, ... decoders
(the listener runs one decoder per core it may use, so N decoders means
`taskset` to the first N cores), beside the stock pocketsphinx_continuous on
the same audio, one run at a time.

    bench/parallel_bench.py DIR [--decoders 1,2] [--no-stock] [--no-hour]
                                [--listen BINARY]

Recordings: the development corpus's two long mixes (bench/corpus.py DIR),
and an hour made of the held-out mix six times over (written to DIR/mix once).
Run after scripts/build and bench/corpus.py DIR, on an otherwise idle machine."""
import argparse
import json
import os
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus_bench import measure, stock_command  # noqa: E402
from wer import distance  # noqa: E402


def listen(binary, path, decoders):
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:decoders])
    out, _, wall, peak = measure(["taskset", "-c", cores, binary, "--file", path])
    finals = [json.loads(line)["text"] for line in out.splitlines() if '"final"' in line]
    return " ".join(finals), wall, peak


def stock(path):
    out, _, wall, peak = measure(stock_command(path))
    return " ".join(out.split()), wall, peak


def hour(corpus, mix, reference):
    """The held-out mix six times over, as a 16 kHz mono wav."""
    out = os.path.join(corpus, "mix", "hour.wav")
    if not os.path.exists(out):
        with wave.open(mix) as w:
            frames = w.readframes(w.getnframes())
        with wave.open(out + ".part", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            for _ in range(6):
                w.writeframes(frames)
        os.replace(out + ".part", out)
    return out, " ".join([reference] * 6)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--decoders", default="1,%d" % len(os.sched_getaffinity(0)))
    parser.add_argument("--no-stock", action="store_true")
    parser.add_argument("--no-hour", action="store_true")
    parser.add_argument("--listen", default=os.path.join(os.path.dirname(__file__), "..", "build", "listen"))
    args = parser.parse_args()

    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.corpus, "manifest.tsv"))]
    mixes = {r[0]: (r[3], r[4]) for r in rows if r[1] == "mix"}
    recordings = [("tuning mix", *mixes["tuning"]), ("held-out mix", *mixes["heldout"])]
    if not args.no_hour:
        recordings.append(("held-out mix x6", *hour(args.corpus, *mixes["heldout"])))

    print("%-16s %6s %-10s %8s %8s %7s %6s" % ("recording", "audio", "decoder", "wall s", "x stock", "peak MB",
                                              "WER"))
    for name, path, reference in recordings:
        with wave.open(path) as w:
            audio = w.getnframes() / w.getframerate()
        words = reference.split()
        results = []
        if not args.no_stock:
            results.append(("stock", stock(path)))
        for n in (int(d) for d in args.decoders.split(",") if d):
            results.append(("listen x%d" % n, listen(args.listen, path, n)))
        base = results[0][1][1] if not args.no_stock else None
        for label, (text, wall, peak) in results:
            rate = 100.0 * distance(words, text.lower().split()) / len(words)
            print("%-16s %5.0fs %-10s %8.1f %8s %7.0f %5.1f%%" % (
                name, audio, label, wall, "%.2f" % (wall / base) if base else "-", peak, rate), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
