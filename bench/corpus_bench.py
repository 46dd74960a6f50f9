#!/usr/bin/env python3
"""The recognizer on the development corpus (bench/corpus.py), beside the
stock pocketsphinx_continuous with the same engine and model: one process per
recording, as a host runs `listen --file`. Prints, for each half, the word
error rate and CPU seconds per audio second of both, per source and per
channel, pooled, and each channel's copies beside the wav recordings they were
made from; then the wall time of both, start-up included, one process at a
time, on --wall N recordings of the half drawn at random (a fixed draw), each
run by both programs in a random order, so that the machine's load falls on
both alike.

    bench/corpus_bench.py DIR [--half tuning|heldout] [--listen BINARY]
                              [--jobs N] [--wall N] [--save FILE]

The stock decoder's words are kept in DIR (they do not change); the
listener's are measured every time, and so are both programs' wall times.
--save writes every recording's hypotheses as JSON lines, to look into the
errors. Run after scripts/build and bench/corpus.py DIR, on an otherwise idle
machine for the wall times."""
import argparse
import json
import os
import random
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wer import distance  # noqa: E402

MODEL = "/usr/share/pocketsphinx/model/en-us/"


def measure(command):
    """Runs `command`; returns its standard output, CPU seconds, wall seconds
    and peak resident megabytes."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    return out.decode(errors="replace"), usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024


def listen(binary, path):
    out, cpu, wall, _ = measure([binary, "--file", path])
    finals = []
    for line in out.splitlines():
        event = json.loads(line)
        if event["type"] == "final":
            finals.append(event["text"])
        elif event["type"] == "error":
            finals.append("<error: %s>" % event["message"])
    return " ".join(finals), cpu, wall


def stock_command(path):
    return ["pocketsphinx_continuous", "-infile", path, "-hmm", MODEL + "en-us", "-lm", MODEL + "en-us.lm.bin",
            "-dict", MODEL + "cmudict-en-us.dict", "-logfn", "/dev/null"]


def stock(path):
    out, cpu, wall, _ = measure(stock_command(path))
    return " ".join(out.split()), cpu, wall


def stock_path(out, path):
    return os.path.join(out, "stock", os.path.relpath(path, "/").replace("/", "_") + ".wav")


def wall_times(binary, corpus, rows):
    """Wall seconds of the listener and of the stock decoder over `rows`, one
    process at a time, the two programs in a random order for each recording."""
    order = random.Random(2)
    runs = [lambda r: measure([binary, "--file", r[3]])[2],
            lambda r: measure(stock_command(stock_path(corpus, r[3])))[2]]
    totals = [0.0, 0.0]
    for row in rows:
        for which in order.sample([0, 1], 2):
            totals[which] += runs[which](row)
    return totals


def seconds(path):
    with open(path, "rb") as f:  # the 16 kHz mono 16-bit wav made for the stock decoder
        f.seek(0, 2)
        return (f.tell() - 44) / 32000


class Tally:
    def __init__(self):
        self.errors = self.words = 0
        self.cpu = self.audio = 0.0

    def add(self, reference, hypothesis, cpu, audio):
        self.errors += distance(reference.split(), hypothesis.lower().split())
        self.words += len(reference.split())
        self.cpu += cpu
        self.audio += audio

    def rate(self):
        return 100.0 * self.errors / max(1, self.words)

    def show(self):
        return "%5.1f%% %7s %5.3f" % (self.rate(), "(%d)" % self.errors, self.cpu / max(self.audio, 1e-9))


def table(title, rows):
    print("  %-12s %5s %6s | %-21s | %-21s" % (title, "recs", "words", "listen WER (err) CPU/s",
                                                 "stock WER (err) CPU/s"))
    for name, (count, mine, theirs) in rows:
        print("  %-12s %5d %6d | %s | %s" % (name, count, mine.words, mine.show(), theirs.show()))


def cached(cache_file, keys, compute, jobs=os.cpu_count()):
    """`compute(key)` for each of `keys`, kept in the JSON file `cache_file`:
    what the file holds is read, what it lacks is computed in a thread pool,
    and the file is then written anew in one step."""
    cache = {}
    if os.path.exists(cache_file):
        with open(cache_file) as f:
            cache = json.load(f)
    missing = [k for k in dict.fromkeys(keys) if k not in cache]
    with ThreadPoolExecutor(jobs) as pool:
        for key, value in zip(missing, pool.map(compute, missing)):
            cache[key] = value
    if missing:
        with open(cache_file + ".part", "w") as f:
            json.dump(cache, f)
        os.replace(cache_file + ".part", cache_file)
    return cache


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--half", choices=["tuning", "heldout"])
    parser.add_argument("--listen", default=os.path.join(os.path.dirname(__file__), "..", "build", "listen"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--wall", type=int, default=150)
    parser.add_argument("--save")
    args = parser.parse_args()

    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.corpus, "manifest.tsv"))]
    rows = [r for r in rows if args.half in (None, r[0])]
    cache = cached(os.path.join(args.corpus, "stock.json"), [r[3] for r in rows],
                   lambda p: stock(stock_path(args.corpus, p)), args.jobs)
    with ThreadPoolExecutor(args.jobs) as pool:
        mine = list(pool.map(lambda r: listen(args.listen, r[3]), rows))

    saved = open(args.save, "w") if args.save else None
    for half in ("tuning", "heldout"):
        chosen = [(r, m, cache[r[3]]) for r, m in zip(rows, mine) if r[0] == half]
        if not chosen:
            continue
        by_source, by_channel, pooled = {}, {}, [0, Tally(), Tally()]
        wav_of = {}  # the wav recording's result, by (source, reference)
        for (h, source, channel, path, reference), (text, cpu, wall), (stock_text, stock_cpu, stock_wall) in chosen:
            audio = seconds(stock_path(args.corpus, path))
            for group in (by_source.setdefault(source, [0, Tally(), Tally()]),
                          by_channel.setdefault(channel, [0, Tally(), Tally()]), pooled):
                group[0] += 1
                group[1].add(reference, text, cpu, audio)
                group[2].add(reference, stock_text, stock_cpu, audio)
            if channel == "wav":
                wav_of[(source, reference)] = (text, cpu, audio)
            if saved:
                saved.write(json.dumps({"half": half, "source": source, "channel": channel, "path": path,
                                        "reference": reference, "listen": text, "stock": stock_text}) + "\n")
        print("== %s half" % half)
        table("source", sorted(by_source.items()))
        table("channel", sorted(by_channel.items()))
        table("pooled", [("all", pooled)])
        print("  channel copies beside the wav recordings they were made from (listen):")
        for channel in sorted(by_channel):
            if channel == "wav":
                continue
            copies, originals = Tally(), Tally()
            for (h, source, c, path, reference), (text, cpu, wall), _ in chosen:
                if c == channel and (source, reference) in wav_of:
                    copies.add(reference, text, 0, 1)
                    originals.add(reference, wav_of[(source, reference)][0], 0, 1)
            print("    %-8s %5.1f%%  wav %5.1f%%  (%+.1f)" % (channel, copies.rate(), originals.rate(),
                                                            copies.rate() - originals.rate()))
        mix = [m for (r, m, s) in chosen if r[1] == "mix"]
        if mix:
            pieces = [(r[4], m[0]) for r, m, s in chosen
                      if r[2] == "wav" and r[1] not in ("mix", "words", "animals")]
            alone = Tally()
            for reference, text in pieces:
                alone.add(reference, text, 0, 1)
            print("  the long mix: %s; its pieces one by one: %.1f%%" % (by_source["mix"][1].show(), alone.rate()))
        drawn = [r for r, m, s in chosen if r[1] != "mix"]
        random.Random(1).shuffle(drawn)
        walls = wall_times(args.listen, args.corpus, drawn[:args.wall])
        print("  wall time, start-up included, one at a time, %d recordings: listen %.1f s, stock %.1f s (%.2f)" % (
            len(drawn[:args.wall]), walls[0], walls[1], walls[0] / max(walls[1], 1e-9)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
