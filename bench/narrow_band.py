#!/usr/bin/python3
"""Fits the narrow-band transform of src/platform/speech/narrow_band.cpp and
prints its table, from the tuning half of a corpus that bench/corpus.py built
(never the held-out half).

    bench/narrow_band.py CORPUS [--within C0] [--mllr FILE]

Each 16 kHz-or-more wav recording of the tuning half is read as the listener
reads it (resampled to 16 kHz mono), and passed through four 8 kHz channels:
resampled alone, and in the telephone band (300-3400 Hz) as 16-bit, mu-law
and GSM, as bench/corpus.py makes its copies; each copy is resampled back to
16 kHz. build/bench/cepstra gives every frame's cepstra through the model's
front end. Both sides' cepstra are normalised by their recording's mean over
the frames of speech (c0 within C0 of the recording's loudest frame), and the
narrow-band ones are fitted as a linear map of the wide-band ones by least
squares over those frames. --mllr also writes the transform in the engine's
text form, for decoder_bench --set -mllr FILE (the variances unscaled).

Takes a minute or two, most of it in sox and ffmpeg."""
import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy

CEPSTRA = 13
CHANNELS = {"plain": [], "tele": ["sinc", "300-3400"], "mulaw": ["-e", "mu-law", "sinc", "300-3400"],
            "gsm": ["-e", "gsm-full-rate", "sinc", "300-3400"]}


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def to16k(source, out):
    run(["ffmpeg", "-v", "error", "-y", "-i", source, "-ac", "1", "-ar", "16000", "-sample_fmt", "s16", out])


def copies(work, number, path):
    """The recording as the listener reads it, and its narrow-band copies."""
    base = os.path.join(work, "%04d" % number)
    made = [base + "-wide.wav"]
    if not os.path.exists(made[0]):
        to16k(path, made[0] + ".part.wav")
        os.replace(made[0] + ".part.wav", made[0])
    for channel, effects in CHANNELS.items():
        out = "%s-%s.wav" % (base, channel)
        if not os.path.exists(out):
            encoding = effects[:2] if effects[:1] == ["-e"] else []
            narrow = out + ".8k.wav"
            run(["sox", "-R", made[0], "-r", "8000"] + encoding + [narrow] + effects[len(encoding):])
            to16k(narrow, out + ".part.wav")
            os.remove(narrow)
            os.replace(out + ".part.wav", out)
        made.append(out)
    return made


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--within", type=float, default=30.0)
    parser.add_argument("--mllr")
    parser.add_argument("--cepstra", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "cepstra"))
    args = parser.parse_args()
    work = os.path.join(args.corpus, "narrow-band")
    os.makedirs(work, exist_ok=True)

    recordings = []
    for line in open(os.path.join(args.corpus, "manifest.tsv")):
        half, source, channel, path, _ = line.rstrip("\n").split("\t")
        if half != "tuning" or channel != "wav" or source == "mix":
            continue
        rate = subprocess.run(["soxi", "-r", path], check=True, capture_output=True, text=True).stdout
        if int(rate) >= 16000:
            recordings.append(path)
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        sets = list(pool.map(lambda n: copies(work, n, recordings[n]), range(len(recordings))))
    wavs = [wav for made in sets for wav in made]
    subprocess.run([args.cepstra], input="".join("%s %s.f32\n" % (w, w) for w in wavs), text=True, check=True)

    wide, narrow = [], []
    for made in sets:
        reference = numpy.fromfile(made[0] + ".f32", dtype=numpy.float32).reshape(-1, CEPSTRA).astype(numpy.float64)
        speech = reference[:, 0] > reference[:, 0].max() - args.within
        for copy in made[1:]:
            heard = numpy.fromfile(copy + ".f32", dtype=numpy.float32).reshape(-1, CEPSTRA).astype(numpy.float64)
            frames = min(len(reference), len(heard))
            keep = speech[:frames]
            x, y = reference[:frames][keep], heard[:frames][keep]
            wide.append(x - x.mean(0))
            narrow.append(y - y.mean(0))
    wide, narrow = numpy.vstack(wide), numpy.vstack(narrow)
    rotation = numpy.linalg.lstsq(wide, narrow, rcond=None)[0].T
    residual = narrow - wide @ rotation.T
    print("%d recordings, %d frames of speech; variance explained per cepstrum:" % (len(sets), len(wide)),
          file=sys.stderr)
    print("  map       " + " ".join("%.2f" % v for v in 1 - residual.var(0) / narrow.var(0)), file=sys.stderr)
    print("  unchanged " + " ".join("%.2f" % v for v in 1 - (narrow - wide).var(0) / narrow.var(0)), file=sys.stderr)

    print("constexpr float kRotation[kCepstra][kCepstra] = {")
    for row in rotation:
        values = ["%.4ff" % v for v in row]
        print("    {" + ", ".join(values[:7]) + ",\n     " + ", ".join(values[7:]) + "},")
    print("};")
    if args.mllr:
        with open(args.mllr, "w") as out:
            out.write("1\n3\n")
            for _ in range(3):
                out.write("%d\n" % CEPSTRA)
                for row in rotation:
                    out.write(" ".join("%.4f" % v for v in row) + "\n")
                out.write(" ".join("0" for _ in range(CEPSTRA)) + "\n")
                out.write(" ".join("1" for _ in range(CEPSTRA)) + "\n")


if __name__ == "__main__":
    main()
