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
                              [--listen-arg ARG]... [--listener-only]
                              [--jobs N] [--wall N] [--save FILE]

Both programs' words and the references are brought to one form
(bench/wer.py's normalize: lower case, no punctuation, numbers in words)
before they are counted. On the no-speech sources (silence, room tone,
music), whose reference is empty, every word is an insertion: their rows
show the words produced, as a rate over no words has no meaning; the pooled
rate counts them as errors.

The stock decoder's words are kept in DIR (they do not change); the
listener's are measured every time, and so are both programs' wall times.
--listener-only leaves the stock decoder out; --listen-arg passes an option
to every `listen --file`. --save writes every recording's hypotheses as JSON
lines, to look into the errors and for bench/compare.py: "listen" and "stock"
in the normal form, "listen_text" as written. Run after scripts/build and
bench/corpus.py DIR, on an otherwise idle machine for the wall times."""
import argparse
import json
import os
import random
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import NO_SPEECH, NOT_IN_MIX  # noqa: E402
from wer import distance, normalize  # noqa: E402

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


def listen(command, path):
    out, cpu, wall, _ = measure(command + ["--file", path])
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


def wall_times(command, corpus, rows, with_stock=True):
    """Wall seconds of the listener and of the stock decoder over `rows`, one
    process at a time, the two programs in a random order for each recording."""
    order = random.Random(2)
    runs = [lambda r: measure(command + ["--file", r[3]])[2],
            lambda r: measure(stock_command(stock_path(corpus, r[3])))[2]]
    totals = [0.0, 0.0]
    programs = [0, 1] if with_stock else [0]
    for row in rows:
        for which in order.sample(programs, len(programs)):
            totals[which] += runs[which](row)
    return totals


def seconds(path):
    with open(path, "rb") as f:  # the 16 kHz mono 16-bit wav made for the stock decoder
        f.seek(0, 2)
        return (f.tell() - 44) / 32000


class Tally:
    """Word errors and CPU time over recordings; both texts are normalised."""

    def __init__(self):
        self.errors = self.words = 0
        self.cpu = self.audio = 0.0
        self.used = False

    def add(self, reference, hypothesis, cpu, audio):
        ref, hyp = normalize(reference).split(), normalize(hypothesis).split()
        self.errors += distance(ref, hyp)
        self.words += len(ref)
        self.cpu += cpu
        self.audio += audio
        self.used = True

    def rate(self):
        return 100.0 * self.errors / max(1, self.words)

    def show(self):
        if not self.used:
            return "%21s" % "-"
        # Over no reference words the errors are the words produced.
        rate = "%5.1f%%" % self.rate() if self.words else "%6s" % "words"
        return "%s %7s %5.3f" % (rate, "(%d)" % self.errors, self.cpu / max(self.audio, 1e-9))


def table(title, rows, programs=("listen", "stock")):
    print("  %-12s %5s %6s | " % (title, "recs", "words") +
          " | ".join("%-21s" % ("%s WER (err) CPU/s" % p) for p in programs))
    for name, (count, *tallies) in rows:
        print("  %-12s %5d %6d | " % (name, count, tallies[0].words) +
              " | ".join(t.show() for t in tallies[:len(programs)]))


def no_speech(chosen, programs):
    """Per no-speech kind, the words each program produced and on how many of
    its recordings: `chosen` is [(row, [text per program])]."""
    for kind in NO_SPEECH:
        texts = [t for r, t in chosen if r[1] == kind]
        if texts:
            print("  no speech, %-9s %3d recordings: " % (kind, len(texts)) + "; ".join(
                "%s %d words on %d" % (p, sum(len(normalize(t[i]).split()) for t in texts),
                                       sum(1 for t in texts if normalize(t[i]))) for i, p in enumerate(programs)))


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
    parser.add_argument("--listen-arg", action="append", default=[], help="an option for every listen --file")
    parser.add_argument("--listener-only", action="store_true", help="leave the stock decoder out")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--wall", type=int, default=150)
    parser.add_argument("--save")
    args = parser.parse_args()

    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.corpus, "manifest.tsv"))]
    rows = [r for r in rows if args.half in (None, r[0])]
    command = [args.listen] + args.listen_arg
    programs = ("listen",) if args.listener_only else ("listen", "stock")
    if args.listener_only:
        cache = {r[3]: ("", 0.0, 0.0) for r in rows}
    else:
        cache = cached(os.path.join(args.corpus, "stock.json"), [r[3] for r in rows],
                       lambda p: stock(stock_path(args.corpus, p)), args.jobs)
    with ThreadPoolExecutor(args.jobs) as pool:
        mine = list(pool.map(lambda r: listen(command, r[3]), rows))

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
                if not args.listener_only:
                    group[2].add(reference, stock_text, stock_cpu, audio)
            if channel == "wav":
                wav_of[(source, reference)] = (text, cpu, audio)
            if saved:
                line = {"half": half, "source": source, "channel": channel, "path": path,
                        "reference": normalize(reference), "listen": normalize(text), "listen_text": text}
                if not args.listener_only:
                    line["stock"] = normalize(stock_text)
                saved.write(json.dumps(line) + "\n")
        print("== %s half" % half)
        table("source", sorted(by_source.items()), programs)
        table("channel", sorted(by_channel.items()), programs)
        table("pooled", [("all", pooled)], programs)
        no_speech([(r, (m[0], s[0])) for r, m, s in chosen], programs)
        print("  channel copies beside the wav recordings they were made from (listen):")
        for channel in sorted(by_channel):
            if channel == "wav":
                continue
            copies, originals = Tally(), Tally()
            for (h, source, c, path, reference), (text, cpu, wall), _ in chosen:
                if c == channel and (source, reference) in wav_of and source not in NO_SPEECH:
                    copies.add(reference, text, 0, 1)
                    originals.add(reference, wav_of[(source, reference)][0], 0, 1)
            print("    %-8s %5.1f%%  wav %5.1f%%  (%+.1f)" % (channel, copies.rate(), originals.rate(),
                                                            copies.rate() - originals.rate()))
        mix = [m for (r, m, s) in chosen if r[1] == "mix"]
        if mix:
            pieces = [(r[4], m[0]) for r, m, s in chosen
                      if r[2] == "wav" and r[1] != "mix" and r[1] not in NOT_IN_MIX]
            alone = Tally()
            for reference, text in pieces:
                alone.add(reference, text, 0, 1)
            print("  the long mix: %s; its pieces one by one: %.1f%%" % (by_source["mix"][1].show(), alone.rate()))
        drawn = [r for r, m, s in chosen if r[1] != "mix"]
        random.Random(1).shuffle(drawn)
        if args.wall <= 0:
            continue
        walls = wall_times(command, args.corpus, drawn[:args.wall], not args.listener_only)
        if args.listener_only:
            print("  wall time, start-up included, one at a time, %d recordings: listen %.1f s" % (
                len(drawn[:args.wall]), walls[0]))
        else:
            print("  wall time, start-up included, one at a time, %d recordings: listen %.1f s, stock %.1f s (%.2f)"
                  % (len(drawn[:args.wall]), walls[0], walls[1], walls[0] / max(walls[1], 1e-9)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
