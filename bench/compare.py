#!/usr/bin/python3
"""Compares two saved runs of the same half (bench/whisper_tune.py --save or
bench/corpus_bench.py --save): word errors per source kind and per channel,
before and after, and how far the pooled difference could come from chance.

    bench/compare.py BEFORE.jsonl AFTER.jsonl [--rounds N]

On a decoder this tuned, a change of setting moves many close calls either
way: a few dozen errors of difference over a half can be nothing but that.
The interval printed is a paired bootstrap over the half's recordings, drawn
by the speech they hold (a recording and every copy made of it are drawn
together, as their errors go together): the middle 95 % of the pooled
difference over N redraws. A difference whose interval holds 0 is not shown
to be one. Kinds of the after run that are worse by more than a point, the
held-out half's veto, are marked."""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wer import distance  # noqa: E402


def load(path):
    rows = {}
    for line in open(path):
        row = json.loads(line)
        rows[row["path"]] = row
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=2000)
    args = parser.parse_args()
    before, after = load(args.before), load(args.after)
    shared = sorted(set(before) & set(after))
    if not shared:
        print("the two runs share no recording")
        return 1
    # The change in errors of each piece of speech, over its recording and copies.
    groups = {}
    totals = {}
    for path in shared:
        a, b = before[path], after[path]
        ref = a["reference"].split()
        errors = (distance(ref, a["listen"].lower().split()), distance(ref, b["listen"].lower().split()))
        speech = (a["source"], a["reference"])
        groups[speech] = groups.get(speech, 0) + errors[1] - errors[0]
        for key in (("source", a["source"]), ("channel", a["channel"]), ("pooled", "all")):
            t = totals.setdefault(key, [0, 0, 0])
            t[0] += len(ref)
            t[1] += errors[0]
            t[2] += errors[1]
    for kind in ("source", "channel", "pooled"):
        print("  %-10s %6s  %15s  %15s  %6s" % (kind, "words", "before", "after", "diff"))
        for (k, name), (words, was, now) in sorted(totals.items()):
            if k != kind:
                continue
            worse = " worse by more than a point" if kind == "source" and 100.0 * (now - was) / max(1, words) > 1 else ""
            print("  %-10s %6d  %6.1f%% (%5d)  %6.1f%% (%5d)  %+6d%s"
                  % (name, words, 100.0 * was / max(1, words), was, 100.0 * now / max(1, words), now, now - was, worse))
    # The pooled difference over redraws of the speech, each drawn as a whole.
    clusters = list(groups.values())
    draw = random.Random(1)
    differences = sorted(sum(draw.choice(clusters) for _ in clusters) for _ in range(args.rounds))
    low, high = differences[int(0.025 * args.rounds)], differences[int(0.975 * args.rounds) - 1]
    print("  pooled difference %+d errors; 95 %% of %d redraws of the %d recordings' speech (%d groups): %+d to %+d"
          % (sum(clusters), args.rounds, len(shared), len(clusters), low, high))
    return 0


if __name__ == "__main__":
    sys.exit(main())
