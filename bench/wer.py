#!/usr/bin/env python3
"""Word error rate of hypotheses against references.

Reads a manifest ("PATH<TAB>REFERENCE" lines) and a file of hypotheses, one
line per manifest line; prints the rate over all words."""
import sys


def distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        diagonal, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (r != h))
    return row[-1]


def main():
    refs = [line.rstrip("\n").split("\t", 1)[1].lower().split() for line in open(sys.argv[1])]
    hyps = [line.lower().split() for line in open(sys.argv[2])]
    errors = sum(distance(r, h) for r, h in zip(refs, hyps))
    words = sum(len(r) for r in refs)
    print("WER %.1f%% (%d/%d)" % (100.0 * errors / words, errors, words))


if __name__ == "__main__":
    main()
