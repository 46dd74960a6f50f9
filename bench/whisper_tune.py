#!/usr/bin/env python3
"""The neural recognizer on a half of the development corpus, with its model
loaded once (build/bench/whisper_bench): word errors per source and per
channel, pooled, and the words it made up on recordings with no speech.
The tool for choosing settings on the tuning half; report on the held-out
half with corpus_bench.py, one process per recording, as a host runs it.

    bench/whisper_tune.py DIR [--half tuning|heldout] [--model FOLDER]
                          [--source NAME]... [--channel NAME]... [--save FILE] [--jobs N] [-- whisper_bench options]

Options after "--" go to whisper_bench (--beam N, --short-window F, --margin POSITIONS,
--no-context, --pause S, --pad S, --loud DB)."""
import argparse
import collections
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wer import distance, normalize  # noqa: E402


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--half", default="tuning")
    parser.add_argument("--model", default=os.path.join(HERE, "..", ".models", "whisper-tiny.en"))
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build", "bench", "whisper_bench"))
    parser.add_argument("--source", action="append")
    parser.add_argument("--channel", action="append")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--save")
    args = parser.parse_args(argv)

    rows = []
    with open(os.path.join(args.corpus, "manifest.tsv"), encoding="utf-8") as manifest:
        for line in manifest:
            half, source, channel, path, reference = line.rstrip("\n").split("\t")
            if half == args.half and (not args.source or source in args.source) and (
                    not args.channel or channel in args.channel):
                rows.append((source, channel, path, reference))
    paths = "".join(path + "\n" for _, _, path, _ in rows)
    done = subprocess.run([args.bench, args.model, "--jobs", str(args.jobs)] + extra, input=paths, text=True,
                          capture_output=True, check=True)
    hypotheses = [json.loads(line) for line in done.stdout.splitlines()]

    by_source = collections.defaultdict(lambda: [0, 0])
    by_channel = collections.defaultdict(lambda: [0, 0])
    errors = words = made_up = 0
    saved = []
    for (source, channel, path, reference), hypothesis in zip(rows, hypotheses):
        ref = normalize(reference).split()
        hyp = normalize(hypothesis["text"]).split()
        e = distance(ref, hyp)
        for table, key in ((by_source, source), (by_channel, channel)):
            table[key][0] += e
            table[key][1] += len(ref)
        errors += e
        words += len(ref)
        if not ref:
            made_up += len(hyp)
        # corpus_bench.py's form, for compare.py
        saved.append({"half": args.half, "source": source, "channel": channel, "path": path,
                      "reference": " ".join(ref), "listen": " ".join(hyp), "listen_text": hypothesis["text"]})

    def rate(e, n):
        return "%5.1f %% (%d)" % (100.0 * e / n, e) if n else "%d words made up" % e

    print("%s half, %d recordings, options: %s" % (args.half, len(rows), " ".join(extra) or "(defaults)"))
    for title, table in (("source", by_source), ("channel", by_channel)):
        for key in sorted(table):
            print("  %-10s %-12s %s" % (title, key, rate(*table[key])))
    print("  pooled                  %s; no-speech recordings: %d words" % (rate(errors, words), made_up))
    if args.save:
        with open(args.save, "w", encoding="utf-8") as out:
            for row in saved:
                out.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
