#!/usr/bin/env python3
"""Decoder settings on one half of the development corpus (bench/corpus.py),
decoded as `listen --file` decodes, but with one decoder restarted per
recording (build/bench/decoder_bench --file), which is many times faster
than a process per recording: for choosing settings and methods on the
tuning half. Recordings made from sound sampled at 8 kHz or less are decoded
with the model adapted to narrow band, as the listener decodes them. Prints
word errors per source and per channel, with the substitutions, deletions
and insertions they are made of.

    bench/tune.py DIR [--half tuning|heldout] [--jobs N] [--save FILE]
                      [-- DECODER_BENCH_ARGUMENTS...]

Arguments after -- go to decoder_bench (--set NAME VALUE, --file-set ...)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from corpus_bench import cached, stock_path  # noqa: E402


def rate_of(path):
    """The rate of the sound the recording was made from, as the listener
    takes it: the stream's, or an opus header's where that is lower."""
    out = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "a:0", "-show_entries",
                          "stream=sample_rate,codec_name", "-of", "csv=p=0", path], capture_output=True,
                         text=True).stdout.split(",")
    rate = int(out[1]) if len(out) > 1 and out[1].strip() else 0
    if out[0] == "opus":
        with open(path, "rb") as f:
            head = f.read(4096)
        at = head.find(b"OpusHead")
        coded = int.from_bytes(head[at + 12:at + 16], "little") if at >= 0 else 0
        if 0 < coded < rate:
            rate = coded
    return rate


def rates(corpus, rows):
    """Each recording's source rate, kept in DIR/source_rates.json."""
    return cached(os.path.join(corpus, "source_rates.json"), [r[3] for r in rows], rate_of)


def counts(ref, hyp):
    """Substitutions, deletions and insertions of the best alignment."""
    # Each cell: (errors, substitutions, deletions, insertions).
    row = [(j, 0, 0, j) for j in range(len(hyp) + 1)]
    for i, r in enumerate(ref, 1):
        new = [(i, 0, i, 0)]
        for j, h in enumerate(hyp, 1):
            d = row[j - 1]
            same = (d[0] + (r != h), d[1] + (r != h), d[2], d[3])
            up = row[j]
            left = new[j - 1]
            new.append(min(same, (up[0] + 1, up[1], up[2] + 1, up[3]), (left[0] + 1, left[1], left[2], left[3] + 1)))
        row = new
    return row[-1][1:]


def decode(bench, chunk, extra):
    with tempfile.NamedTemporaryFile("w", suffix=".tsv") as manifest:
        for path, reference in chunk:
            manifest.write("%s\t%s\n" % (path, reference))
        manifest.flush()
        manifest.seek(0)
        out = subprocess.run([bench, "--file"] + extra, stdin=manifest, capture_output=True, text=True).stdout
    texts = {}
    for line in out.splitlines():
        if "  | " in line:
            name, text = line.split("  ", 1)[1].split("  | ", 1)
            texts[name] = text.strip()
    return texts


def main():
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--half", choices=["tuning", "heldout"], default="tuning")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--bench", default=os.path.join(HERE, "..", "build", "bench", "decoder_bench"))
    parser.add_argument("--save")
    args = parser.parse_args(argv)

    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.corpus, "manifest.tsv"))]
    rows = [r for r in rows if r[0] == args.half and r[1] != "mix"]
    rate = rates(args.corpus, rows)
    jobs = []
    for narrow in (False, True):
        chosen = [(stock_path(args.corpus, r[3]), r[4]) for r in rows if (0 < rate[r[3]] <= 8000) == narrow]
        size = max(1, len(chosen) // args.jobs + 1)
        for i in range(0, len(chosen), size):
            jobs.append((chosen[i:i + size], extra + (["--narrow-band"] if narrow else [])))
    texts = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for found in pool.map(lambda job: decode(args.bench, *job), jobs):
            texts.update(found)

    groups = {}
    saved = open(args.save, "w") if args.save else None
    for half, source, channel, path, reference in rows:
        text = texts.get(os.path.basename(stock_path(args.corpus, path)), "<missing>")
        ref, hyp = reference.split(), text.lower().split()
        s, d, i = counts(ref, hyp)
        for key in (("source", source), ("channel", channel), ("pooled", "all")):
            g = groups.setdefault(key, [0, 0, 0, 0, 0])
            g[0] += 1
            g[1] += len(ref)
            g[2] += s
            g[3] += d
            g[4] += i
        if saved:
            saved.write(json.dumps({"source": source, "channel": channel, "path": path, "reference": reference,
                                    "listen": text}) + "\n")
    print("== %s half, decoder_bench --file %s" % (args.half, " ".join(extra)))
    for kind in ("source", "channel", "pooled"):
        print("  %-10s %5s %6s  %6s  %5s %5s %5s" % (kind, "recs", "words", "WER", "sub", "del", "ins"))
        for (k, name), (n, words, s, d, i) in sorted(groups.items()):
            if k == kind:
                print("  %-10s %5d %6d  %5.1f%%  %5d %5d %5d" % (name, n, words, 100.0 * (s + d + i) / max(1, words), s, d, i))
    return 0


if __name__ == "__main__":
    sys.exit(main())
