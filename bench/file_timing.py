#!/usr/bin/env python3
"""What a host waits for and pays, one `listen --file` per recording: wall
time with start-up, time to the "ready" line, CPU seconds per audio second and
peak resident memory of one or more builds of the listener, beside
faster-whisper on the same model (bench/peer_bench.py's one-recording process,
load included) and the stock pocketsphinx_continuous. One process at a time
on two cores (0,1 unless --cores), on N recordings of a half of the development corpus drawn at
random (a fixed draw; the long mix left out), each recording run by every
program in a random order, so that the machine's load falls on all alike.

    bench/file_timing.py DIR --listen NAME=BINARY [--listen NAME=BINARY]...
                             [--peer] [--stock] [--half tuning|heldout] [--count N]
                             [--cores A,B]

The peer needs bench/.venv (bench/peer_bench.py). Run on an otherwise idle
machine."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from corpus_bench import seconds, stock_command, stock_path  # noqa: E402

def run(cores, command, ready_line=None):
    """Runs `command` to its end: wall seconds, seconds to `ready_line` (None
    without one), CPU seconds and peak resident megabytes."""
    start = time.monotonic()
    process = subprocess.Popen(["taskset", "-c", cores] + command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    ready = None
    for line in process.stdout:
        if ready is None and ready_line is not None and line.strip() == ready_line:
            ready = time.monotonic() - start
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed" % " ".join(command))
    return wall, ready, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--listen", action="append", default=[], metavar="NAME=BINARY")
    parser.add_argument("--peer", action="store_true", help="faster-whisper, beam 5, temperature fallback")
    parser.add_argument("--stock", action="store_true", help="pocketsphinx_continuous")
    parser.add_argument("--half", default="heldout", choices=["tuning", "heldout"])
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--cores", default="0,1", help="the two cores, for taskset (0,1)")
    args = parser.parse_args()

    programs = []
    for named in args.listen:
        name, binary = named.split("=", 1)
        programs.append((name, lambda path, b=binary: ([b, "--file", path], b'{"type":"ready"}')))
    if args.peer:
        python = os.path.join(HERE, ".venv", "bin", "python")
        peer = [python, os.path.join(HERE, "peer_bench.py"), "--threads", "2", "--beam-size", "5",
                "--temperature-fallback", "--one"]
        programs.append(("faster-whisper", lambda path: (peer + [path], None)))
    if args.stock:
        programs.append(("stock", lambda path: (stock_command(stock_path(args.corpus, path)), None)))

    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.corpus, "manifest.tsv"))]
    drawn = [r for r in rows if r[0] == args.half and r[1] != "mix"]
    random.Random(1).shuffle(drawn)
    drawn = drawn[:args.count]
    audio = sum(seconds(stock_path(args.corpus, r[3])) for r in drawn)

    order = random.Random(2)
    results = {name: [] for name, _ in programs}
    for row in drawn:
        for name, make in order.sample(programs, len(programs)):
            command, ready_line = make(row[3])
            results[name].append(run(args.cores, command, ready_line))

    print("%s half, %d recordings, %.0f s of audio, one process at a time on cores %s" % (args.half, len(drawn), audio,
                                                                                         args.cores))
    print("  %-16s %10s %10s %10s %10s %10s %10s" % ("program", "wall/rec", "median", "ready", "ready max",
                                                     "CPU/s", "peak MB"))
    for name, runs in results.items():
        walls = [r[0] for r in runs]
        readies = [r[1] for r in runs if r[1] is not None]
        print("  %-16s %9.2fs %9.2fs %10s %10s %10.3f %10.0f" % (
            name, sum(walls) / len(walls), statistics.median(walls),
            "%.2fs" % statistics.median(readies) if readies else "-",
            "%.2fs" % max(readies) if readies else "-",
            sum(r[2] for r in runs) / audio, max(r[3] for r in runs)))


if __name__ == "__main__":
    main()
