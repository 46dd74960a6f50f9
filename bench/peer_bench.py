#!/usr/bin/env python3
"""faster-whisper, a peer that runs the same Whisper weights through
CTranslate2, on the development corpus (bench/corpus.py): the word errors and
CPU time the listener's Whisper recognizer is to be held against. Prints, for
each half, the word error rate and CPU seconds per audio second per source,
per channel and pooled, as bench/corpus_bench.py does for the listener, with
the same text normalisation (bench/wer.py) on its words and the references;
then, with --wall N, the wall time and peak resident memory of N recordings
drawn at random (corpus_bench's draw), each in a fresh process that loads the
model and transcribes the one file under `taskset -c 0,1`, as a host would run
it: start-up included.

    bench/peer_bench.py DIR [--half tuning|heldout] [--model DIR] [--threads N]
                        [--jobs N] [--beam-size N] [--temperature-fallback]
                        [--condition-on-previous-text] [--reference-options]
                        [--limit N] [--wall N] [--save FILE]

Decoding is greedy by default (beam size 1, temperature 0 alone, no
conditioning on the text before); --reference-options takes faster-whisper's
own defaults instead (beam 5, best of 5, the temperature fallback, the text
before as the prompt). Always: compute type float32, --threads CPU threads
(2) and one worker per model, no voice filter, language "en". --jobs models
(one process each, 7 by default) transcribe the half side by side; a
recording's CPU time is its process's, from reading the file to the last
word. --limit N takes N recordings per half (the same draw) for a quick look.
--save writes every recording's words as JSON lines in corpus_bench's shape
("listen": the words in the normal form, "listen_text" as written), for
bench/compare.py. Runs in the venv bench/.venv (faster-whisper 1.x), which it
starts itself when run by another Python."""
import argparse
import importlib.util
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VENV_PYTHON = os.path.join(HERE, ".venv", "bin", "python")
MODEL = os.path.join(HERE, "..", ".models", "whisper-tiny.en")
# faster-whisper's default temperatures, tried in turn when a window's words
# repeat too much or are too unlikely.
FALLBACK = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)


def options(args):
    """The arguments of WhisperModel.transcribe."""
    chosen = {"language": "en", "vad_filter": False, "beam_size": args.beam_size, "best_of": 1,
              "temperature": list(FALLBACK) if args.temperature_fallback else 0.0,
              "condition_on_previous_text": args.condition_on_previous_text}
    if args.reference_options:
        chosen.update(beam_size=5, best_of=5, temperature=list(FALLBACK), condition_on_previous_text=True)
    return chosen


def describe(args):
    o = options(args)
    return "%s, beam %d, %s, %s, %d threads" % (
        os.path.basename(os.path.normpath(args.model)), o["beam_size"],
        "temperature fallback" if isinstance(o["temperature"], list) else "temperature 0",
        "conditioned on the text before" if o["condition_on_previous_text"] else "each window alone", args.threads)


_model = None


def load(model, threads):
    global _model
    from faster_whisper import WhisperModel
    _model = WhisperModel(model, device="cpu", compute_type="float32", cpu_threads=threads, num_workers=1)


def transcribe(path, chosen):
    """The words said in `path`, and the CPU seconds they took."""
    start = time.process_time()
    segments, _ = _model.transcribe(path, **chosen)
    text = " ".join(s.text.strip() for s in segments)
    return text, time.process_time() - start


def one(args):
    """The process of one --wall run: loads the model, transcribes one file,
    prints its words and how long the steps took."""
    begin = time.monotonic()
    load(args.model, args.threads)
    loaded = time.monotonic()
    text, _ = transcribe(args.one, options(args))
    print(json.dumps({"text": text, "load": loaded - begin, "transcribe": time.monotonic() - loaded}))
    return 0


def worker_init(model, threads):
    # numpy's BLAS would otherwise start a thread per core in each process.
    os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = str(threads)
    load(model, threads)


def run_all(rows, args):
    from concurrent.futures import ProcessPoolExecutor
    chosen = options(args)
    with ProcessPoolExecutor(args.jobs, initializer=worker_init, initargs=(args.model, args.threads)) as pool:
        futures = [pool.submit(transcribe, r[3], chosen) for r in rows]
        return [f.result() for f in futures]


def wall_runs(rows, args):
    """Wall seconds, peak resident MB and the child's own times of each of
    `rows`, one fresh process at a time on two cores."""
    command = ["taskset", "-c", "0,1", sys.executable, os.path.abspath(__file__), "--model", args.model,
               "--threads", str(args.threads), "--beam-size", str(args.beam_size)]
    command += ["--temperature-fallback"] if args.temperature_fallback else []
    command += ["--condition-on-previous-text"] if args.condition_on_previous_text else []
    command += ["--reference-options"] if args.reference_options else []
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(args.threads), OMP_NUM_THREADS=str(args.threads))
    results = []
    for row in rows:
        start = time.monotonic()
        process = subprocess.Popen(command + ["--one", row[3]], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env)
        out = process.stdout.read()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        inner = json.loads(out) if os.waitstatus_to_exitcode(status) == 0 and out.strip() else {}
        results.append((wall, usage.ru_maxrss / 1024, inner.get("load", 0.0), inner.get("transcribe", 0.0)))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus", nargs="?")
    parser.add_argument("--half", choices=["tuning", "heldout"])
    parser.add_argument("--model", default=os.path.normpath(MODEL))
    parser.add_argument("--threads", type=int, default=2, help="CTranslate2's CPU threads per model")
    parser.add_argument("--jobs", type=int, default=7, help="models transcribing side by side")
    parser.add_argument("--beam-size", type=int, default=1)
    parser.add_argument("--temperature-fallback", action="store_true")
    parser.add_argument("--condition-on-previous-text", action="store_true")
    parser.add_argument("--reference-options", action="store_true",
                        help="faster-whisper's defaults: beam 5, best of 5, temperature fallback, conditioned")
    parser.add_argument("--limit", type=int, default=0, help="only N recordings per half")
    parser.add_argument("--wall", type=int, default=0)
    parser.add_argument("--save")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        return one(args)
    if not args.corpus:
        parser.error("the corpus folder is needed")

    sys.path.insert(0, HERE)
    from corpus_bench import Tally, table, no_speech, seconds, stock_path
    from wer import normalize

    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.corpus, "manifest.tsv"))]
    halves = {}
    for half in ("tuning", "heldout"):
        chosen = [r for r in rows if r[0] == half and args.half in (None, half)]
        if args.limit:
            drawn = random.Random(3).sample(range(len(chosen)), min(args.limit, len(chosen)))
            chosen = [chosen[i] for i in sorted(drawn)]
        if chosen:
            halves[half] = chosen
    everything = [r for chosen in halves.values() for r in chosen]
    started = time.monotonic()
    results = dict(zip((r[3] for r in everything), run_all(everything, args)))
    elapsed = time.monotonic() - started

    print("faster-whisper: %s; %d recordings in %.0f s on %d processes" % (describe(args), len(everything), elapsed,
                                                                          args.jobs))
    saved = open(args.save, "w") if args.save else None
    for half, chosen in halves.items():
        by_source, by_channel, pooled = {}, {}, [0, Tally()]
        for h, source, channel, path, reference in chosen:
            text, cpu = results[path]
            audio = seconds(stock_path(args.corpus, path))
            for group in (by_source.setdefault(source, [0, Tally()]), by_channel.setdefault(channel, [0, Tally()]),
                          pooled):
                group[0] += 1
                group[1].add(reference, text, cpu, audio)
            if saved:
                saved.write(json.dumps({"half": half, "source": source, "channel": channel, "path": path,
                                        "reference": normalize(reference), "listen": normalize(text),
                                        "listen_text": text, "program": "faster-whisper " + describe(args)}) + "\n")
        print("== %s half" % half)
        programs = ("peer",)
        table("source", sorted(by_source.items()), programs)
        table("channel", sorted(by_channel.items()), programs)
        table("pooled", [("all", pooled)], programs)
        no_speech([(r, (results[r[3]][0],)) for r in chosen], programs)
        if args.wall > 0:
            drawn = [r for r in chosen if r[1] != "mix"]
            random.Random(1).shuffle(drawn)
            drawn = drawn[:args.wall]
            runs = wall_runs(drawn, args)
            audio = sum(seconds(stock_path(args.corpus, r[3])) for r in drawn)
            walls = sorted(w for w, _, _, _ in runs)
            peaks = sorted(m for _, m, _, _ in runs)
            print("  wall time, start-up included, one process per recording on cores 0,1, %d recordings "
                  "(%.0f s of audio): %.1f s, %.2f s each (median %.2f), of which importing and loading the "
                  "model %.2f s; peak resident %.0f MB (median %.0f)" % (
                      len(runs), audio, sum(walls), sum(walls) / len(runs), walls[len(walls) // 2],
                      sum(r[2] for r in runs) / len(runs), peaks[-1], peaks[len(peaks) // 2]))
    return 0


if __name__ == "__main__":
    # Only looked for: the model's libraries are loaded in the processes that
    # use them, after the fork.
    if importlib.util.find_spec("faster_whisper") is None:
        if os.path.exists(VENV_PYTHON) and os.path.abspath(sys.prefix) != os.path.join(HERE, ".venv"):
            os.execv(VENV_PYTHON, [VENV_PYTHON] + sys.argv)
        sys.exit("peer_bench: faster-whisper is not installed (bench/.venv)")
    sys.exit(main())
