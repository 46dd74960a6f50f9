#!/usr/bin/env python3
"""Builds the recognizer's development corpus into a folder, from Debian
packages only (scripts/setup installs them; the 8 kHz festival voices, which
conflict with their 16 kHz versions, are unpacked from their .deb into the
folder instead of installed).

    bench/corpus.py DIR

The corpus has two fixed halves, split by speaker or source, never by clip:
settings and methods are chosen on `tuning` and reported on `heldout` too,
which nothing may be chosen on.

  source        half     what
  librivox      tuning   read speech, one speaker (pocketsphinx-testdata)
  cards         tuning   card names, one speaker (pocketsphinx-testdata)
  kal-*, rms,   tuning   synthetic voices: festival's kal diphones at 16 and
  espeak-us              8 kHz, flite's kal16 and rms, espeak-ng's US voice
  animals       tuning   animal names, single words cut close, a human
                         speaker (tuxpaint-stamps-default)
  words         heldout  single words, one human speaker (ktuberling-data)
  commands      heldout  a robot command and a digit string, other speakers
                         (pocketsphinx-testdata)
  ked-*, slt-*, heldout  synthetic voices: festival's ked diphones at 16 and
  awb, espeak-gb         8 kHz, the slt voice of festival (HMM) and flite,
                         flite's awb, espeak-ng's British voice

Synthetic voices speak everyday call sentences, single words and two-word
names; the two halves speak different texts. Every recording is also passed
through the channels calls really come through: telephone band at 8 kHz,
mu-law and GSM at 8 kHz, the lossy codecs (ogg vorbis, opus, aac in m4a, mp3)
at common bit rates, 20 dB quieter, pink noise at 20, 10 and 5 dB SNR, and cut
so that speech starts at the very first sample. The few real sentences get
every channel; the many short recordings get three channels each, in turn,
and every lossy codec.
Each half also has one long recording ("mix"): all of its wav recordings
one after another at changing levels, with pauses.

Writes DIR/manifest.tsv: HALF SOURCE CHANNEL PATH REFERENCE, tab-separated,
and DIR/stock/*.wav: every recording as the 16 kHz mono wav that
pocketsphinx_continuous -infile takes. Building again keeps what is there."""
import array
import glob
import math
import os
import random
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

DATA = "/usr/share/pocketsphinx/test/data/"
WORDS = "/usr/share/ktuberling/sounds/en/"
ANIMALS = "/usr/share/tuxpaint/stamps/animals/"

# Texts for the synthetic voices: what people say on calls. Even lines go to
# the tuning half, odd lines to the held-out half.
SENTENCES = """can you call me back when you get this
i will be there in about ten minutes
the meeting has moved to thursday afternoon
please send me the address again
we are running a little late today
could you pick up some milk on the way home
the train was cancelled so i am taking the bus
let me know if you need anything else
i left my keys on the kitchen table
the doctor said it is nothing serious
thanks for calling i will pass on the message
what time does the store close tonight
my phone battery is almost dead
the package should arrive by friday
can we talk about this tomorrow morning
i am sorry i missed your call
the weather is supposed to get better next week
please remind me to pay the electricity bill
she will meet us at the station at noon
do you want to have lunch together on monday
the internet has been down since yesterday
i need to book a table for four people
he is stuck in traffic on the highway
did you get the photos i sent you
we should leave early to avoid the rush
the children have a day off school on wednesday
turn left after the second traffic light
i will text you the number later
your appointment is confirmed for nine thirty
we are out of coffee again""".splitlines()
SINGLE_WORDS = """yes no hello stop cancel help weather music coffee pizza doctor garden window
yellow seven twelve monday october kitchen bicycle tomorrow message camera battery holiday orange
ticket airport dinner money""".split()
NAMES = """john smith|mary johnson|peter brown|susan miller|david wilson|linda davis|james taylor|karen thomas
|robert moore|nancy clark|michael lewis|sarah walker|daniel hall|laura young|steven king|emma scott""".replace(
    "\n", "").split("|")

TEXTS = {half: [t for i, t in enumerate(SENTENCES + SINGLE_WORDS + NAMES) if i % 2 == (half == "heldout")]
         for half in ("tuning", "heldout")}

# ktuberling's file names, where they are not the words said.
WORD_FIXES = {"fallingstar": "falling star", "palmtree": "palm tree", "broccolli": "broccoli",
              "moonwalker": "moon walker", "sphynx": "sphinx"}
# The same for the stamps' spoken names.
ANIMAL_FIXES = {"wildboar": "wild boar", "mountaingoat": "mountain goat", "tucan": "toucan"}

CHANNELS = ["tele8k", "mulaw", "gsm", "ogg", "opus", "m4a", "mp3", "quiet", "snr20", "snr10", "snr5", "first"]
LOSSY = ["ogg", "opus", "m4a", "mp3"]


def run(command, **kwargs):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)


def transcription(path):
    """Each clip's words from a test-data transcription file, whose lines read
    "<s> words </s> (clip)": {clip: [word, ...]}."""
    words = {}
    with open(path) as f:
        for line in f:
            text, _, clip = line.strip().rpartition("(")
            words[clip.rstrip(")").strip()] = [w for w in text.split() if w not in ("<s>", "</s>")]
    return words


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        return w.getframerate(), array.array("h", w.readframes(w.getnframes()))


def write_wav(path, rate, samples):
    with wave.open(path + ".part", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    os.replace(path + ".part", path)


def levels(samples, rate):
    window = rate // 100
    return [math.sqrt(sum(s * s for s in samples[at:at + window]) / window) + 1e-9
            for at in range(0, len(samples) - window + 1, window)]


def speech_level(samples, rate):
    """RMS over the 10 ms windows within 20 dB of the loudest."""
    values = levels(samples, rate)
    loud = [v for v in values if v >= max(values) / 10]
    return math.sqrt(sum(v * v for v in loud) / len(loud))


def first_speech(samples, rate):
    """The first sample of the first 10 ms within 20 dB of the loudest."""
    values = levels(samples, rate)
    return next(i for i, v in enumerate(values) if v >= max(values) / 10) * (rate // 100)


def clip(value):
    return max(-32768, min(32767, int(round(value))))


class Builder:
    def __init__(self, out):
        self.out = out
        self.rows = []  # (half, source, channel, path, reference)

    def path(self, *parts):
        path = os.path.join(self.out, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def voices(self):
        """Synthetic voices: (name, half, function writing TEXT to a wav)."""
        unpacked = os.path.join(self.out, "debs")
        if not glob.glob(unpacked + "/usr/share/festival/voices/english/*_diphone"):
            os.makedirs(unpacked, exist_ok=True)
            run(["apt-get", "download", "festvox-kallpc8k", "festvox-kdlpc8k"], cwd=unpacked)
            for deb in glob.glob(unpacked + "/*.deb"):
                run(["dpkg-deb", "-x", deb, unpacked])

        def festival(voice, eight_k=False):
            if eight_k:
                folder = "%s/usr/share/festival/voices/english/%s_diphone/" % (unpacked, voice)
                group = glob.glob(folder + "group/*.group")[0]
                setup = '(begin (set! %s_diphone_dir "%s") (set! %s_index_file "%s") (load "%sfestvox/%s_diphone.scm") ' \
                        '(voice_%s_diphone))' % (voice, folder, voice, group, folder, voice, voice)
            else:
                setup = "(voice_%s)" % voice

            def say(text, wav):
                subprocess.run(["text2wave", "-eval", setup, "-o", wav], input=text.encode(), check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return say

        def flite(voice):
            return lambda text, wav: run(["flite", "-voice", voice, "-t", text, "-o", wav])

        def espeak(voice):
            return lambda text, wav: run(["espeak-ng", "-v", voice, "-w", wav, text])

        return [("kal-16k", "tuning", festival("kal_diphone")),
                ("kal-8k", "tuning", festival("kal", eight_k=True)),
                ("kal-flite", "tuning", flite("kal16")),
                ("rms", "tuning", flite("rms")),
                ("espeak-us", "tuning", espeak("en-us")),
                ("ked-16k", "heldout", festival("ked_diphone")),
                ("ked-8k", "heldout", festival("ked", eight_k=True)),
                ("slt-hts", "heldout", festival("cmu_us_slt_arctic_hts")),
                ("slt-flite", "heldout", flite("slt")),
                ("awb", "heldout", flite("awb")),
                ("espeak-gb", "heldout", espeak("en-gb+f3"))]

    def originals(self):
        """Every recording as made or shipped: (half, source, wav, reference)."""
        found = []
        for transcription_file, folder in (("librivox/transcription", "librivox"),
                                          ("cards/cards.transcription", "cards")):
            for name, words in transcription(DATA + transcription_file).items():
                found.append(("tuning", folder, DATA + "%s/%s.wav" % (folder, name), " ".join(words)))
        for raw, words in (("goforward.raw", "go forward ten meters"),
                           ("tidigits/dhd.2934z.raw", "two nine three four zero")):
            wav = self.path("originals", "commands", os.path.basename(raw).replace(".raw", ".wav"))
            if not os.path.exists(wav):
                run(["sox", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "1",
                     DATA + raw, wav])
            found.append(("heldout", "commands", wav, words))
        for ogg in sorted(glob.glob(WORDS + "*.ogg")):
            name = os.path.basename(ogg)[:-4].split("_")[-1]
            wav = self.path("originals", "words", name + ".wav")
            if not os.path.exists(wav):
                run(["ffmpeg", "-v", "error", "-i", ogg, "-ac", "1", "-ar", "16000", wav])
            found.append(("heldout", "words", wav, WORD_FIXES.get(name, name)))

        jobs = []
        for voice, half, say in self.voices():
            for number, text in enumerate(TEXTS[half]):
                wav = self.path("originals", voice, "%02d.wav" % number)
                found.append((half, voice, wav, text))
                if not os.path.exists(wav):
                    jobs.append((say, text, wav))
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            list(pool.map(lambda job: self.synthesize(*job), jobs))

        # Last, so that every recording before keeps its channels and noise.
        for ogg in sorted(glob.glob(ANIMALS + "**/*_desc.ogg", recursive=True)):
            name = os.path.basename(ogg)[:-len("_desc.ogg")]
            wav = self.path("originals", "animals", name + ".wav")
            if not os.path.exists(wav):
                run(["ffmpeg", "-v", "error", "-i", ogg, "-ac", "1", "-ar", "16000", wav])
            found.append(("tuning", "animals", wav, ANIMAL_FIXES.get(name, name)))
        return found

    @staticmethod
    def synthesize(say, text, wav):
        say(text, wav + ".tmp.wav")
        # Some synthesizers write 8-bit or odd headers: one plain format.
        run(["sox", wav + ".tmp.wav", "-b", "16", "-c", "1", wav])
        os.remove(wav + ".tmp.wav")

    def copy(self, wav, channel, seed):
        """`wav` through `channel`; returns the copy's path."""
        stem = os.path.splitext(os.path.relpath(wav, "/"))[0].replace("/", "_")
        extension = {"ogg": "ogg", "opus": "opus", "m4a": "m4a", "mp3": "mp3"}.get(channel, "wav")
        out = self.path("copies", channel, "%s.%s" % (stem[-60:], extension))
        if os.path.exists(out):
            return out
        part = out + ".part." + extension
        band = ["sinc", "300-3400"]
        if channel == "tele8k":
            run(["sox", wav, "-r", "8000"] + [part] + band)
        elif channel == "mulaw":
            run(["sox", wav, "-r", "8000", "-e", "mu-law", part] + band)
        elif channel == "gsm":
            run(["sox", wav, "-r", "8000", "-e", "gsm-full-rate", part] + band)
        elif channel in ("ogg", "opus", "m4a", "mp3"):
            codec = {"ogg": ["-c:a", "libvorbis", "-q:a", "3"], "opus": ["-c:a", "libopus", "-b:a", "24k"],
                     "m4a": ["-c:a", "aac", "-b:a", "64k"], "mp3": ["-c:a", "libmp3lame", "-b:a", "64k"]}[channel]
            run(["ffmpeg", "-v", "error", "-y", "-i", wav] + codec + [part])
        elif channel == "quiet":
            run(["sox", wav, part, "vol", "-20dB"])
        elif channel.startswith("snr"):
            rate, samples = read_wav(wav)
            snr = int(channel[3:])
            noise = subprocess.run(["sox", "-R", "-n", "-r", str(rate), "-c", "1", "-b", "16", "-t", "raw", "-",
                                    "synth", "%.3f" % (len(samples) / rate + 0.1), "pinknoise"],
                                   check=True, capture_output=True).stdout
            noise = array.array("h", noise)[:len(samples)]
            # The seed moves the noise so that copies differ.
            shift = seed % max(1, len(noise))
            noise = noise[shift:] + noise[:shift]
            scale = speech_level(samples, rate) / (math.sqrt(sum(n * n for n in noise) / len(noise)) + 1e-9)
            scale /= 10 ** (snr / 20)
            write_wav(part, rate, array.array("h", (clip(s + scale * n) for s, n in zip(samples, noise))))
        elif channel == "first":
            rate, samples = read_wav(wav)
            write_wav(part, rate, samples[first_speech(samples, rate):])
        os.replace(part, out)
        return out

    def stock_input(self, path):
        """The 16 kHz mono wav of `path` for pocketsphinx_continuous."""
        out = self.path("stock", os.path.relpath(path, "/").replace("/", "_") + ".wav")
        if not os.path.exists(out):
            run(["ffmpeg", "-v", "error", "-y", "-i", path, "-ac", "1", "-ar", "16000", "-sample_fmt", "s16",
                 out + ".part.wav"])
            os.replace(out + ".part.wav", out)
        return out

    def mix(self, half, recordings):
        """One long recording of the half's wav recordings, at changing levels
        with pauses between them."""
        out = self.path("mix", half + ".wav")
        references = []
        pieces = array.array("h")
        pause = subprocess.run(["sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", "-t", "raw", "-",
                                "synth", "1.2", "pinknoise", "vol", "0.003"], check=True, capture_output=True).stdout
        gains = [1.0, 0.5, 0.25, 1.4, 0.7, 0.35]
        for number, (wav, reference) in enumerate(recordings):
            rate, samples = read_wav(self.stock_input(wav))
            gain = gains[number % len(gains)]
            pieces.frombytes(pause)
            pieces.extend(clip(s * gain) for s in samples)
            references.append(reference)
        pieces.frombytes(pause)
        if not os.path.exists(out):
            write_wav(out, 16000, pieces)
        return out, " ".join(references)

    def build(self):
        originals = self.originals()
        copies = []
        turn = 0
        for half, source, wav, reference in originals:
            if source in ("librivox", "cards", "commands"):
                channels = CHANNELS
            else:
                channels = [CHANNELS[(turn + k * 4) % len(CHANNELS)] for k in range(3)]
                turn += 1
            copies += [(half, source, channel, wav, reference, len(copies)) for channel in channels]
        # Every recording also goes through every lossy codec, so that a copy
        # can be held against its own wav on enough words to tell a codec's
        # effect from chance. Last, so that every copy before keeps its noise.
        for half, source, wav, reference in originals:
            made = {c[2] for c in copies if c[3] == wav}
            copies += [(half, source, channel, wav, reference, len(copies))
                       for channel in LOSSY if channel not in made]
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            paths = list(pool.map(lambda c: self.copy(c[3], c[2], c[5]), copies))
        self.rows = [(half, source, "wav", wav, reference) for half, source, wav, reference in originals]
        self.rows += [(half, source, channel, path, reference)
                      for (half, source, channel, _, reference, _), path in zip(copies, paths)]
        for half in ("tuning", "heldout"):
            # About five minutes: every wav recording of the half but the
            # single human words, in a fixed shuffled order, many speakers one
            # after another.
            chosen = [(wav, ref) for h, s, c, wav, ref in self.rows
                      if h == half and c == "wav" and s not in ("words", "animals")]
            random.Random(half).shuffle(chosen)
            path, reference = self.mix(half, chosen)
            self.rows.append((half, "mix", "wav", path, reference))
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            list(pool.map(self.stock_input, [row[3] for row in self.rows]))
        with open(os.path.join(self.out, "manifest.tsv.part"), "w") as manifest:
            for row in self.rows:
                manifest.write("\t".join(row) + "\n")
        os.replace(os.path.join(self.out, "manifest.tsv.part"), os.path.join(self.out, "manifest.tsv"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    builder = Builder(os.path.abspath(sys.argv[1]))
    builder.build()
    counts = {}
    for half, source, channel, path, reference in builder.rows:
        counts.setdefault(half, [0, 0.0])
        counts[half][0] += 1
    for half, (n, _) in counts.items():
        print("%s: %d recordings" % (half, n))


if __name__ == "__main__":
    main()
