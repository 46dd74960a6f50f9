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
  surround      tuning   "front left" and the like, a human speaker
                         (alsa-utils' speaker-test voice)
  alphabet,     tuning   the letters' names and short words, one human
  syllables              speaker (klettres-data's English, not its British)
  prompts,      heldout  telephone system prompts, the spoken numbers,
  numbers,               days and months, the letters' names and the
  letters, nato          spelling alphabet, one human speaker, recorded at
                         16 kHz and coded in G.722 (asterisk-core-sounds-en-
                         g722, its transcripts in asterisk-core-sounds-en)
  silence,      both     no speech, whose right answer is no words: digital
  roomtone,              silence; steady noise of a room, a fan, mains hum,
  music                  a line's hiss (made with sox, different in each
                         half); music on hold (asterisk-moh-opsound-g722:
                         one composer's tracks in tuning, two others' in
                         held-out), 5 to 30 s each

Synthetic voices speak everyday call sentences, single words and two-word
names; the two halves speak different texts. Every recording is also passed
through the channels calls really come through: telephone band at 8 kHz,
mu-law and GSM at 8 kHz, the lossy codecs (ogg vorbis, opus, aac in m4a, mp3)
at common bit rates, 20 dB quieter, pink noise at 20, 10 and 5 dB SNR, and cut
so that speech starts at the very first sample. The few real sentences get
every channel; the many short recordings get three channels each, in turn,
and every lossy codec.
Each half also has one long recording ("mix"): its wav recordings of the
sources before those above from "surround" on, one after another at changing
levels, with pauses.

Writes DIR/manifest.tsv: HALF SOURCE CHANNEL PATH REFERENCE, tab-separated,
and DIR/stock/*.wav: every recording as the 16 kHz mono wav that
pocketsphinx_continuous -infile takes. A no-speech recording's REFERENCE is
empty. References are in bench/wer.py's normal form. Building again keeps
what is there; sources added later come after the others, so that every
recording made before keeps its channels and noise."""
import array
import glob
import gzip
import math
import os
import random
import re
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wer import normalize  # noqa: E402

DATA = "/usr/share/pocketsphinx/test/data/"
WORDS = "/usr/share/ktuberling/sounds/en/"
ANIMALS = "/usr/share/tuxpaint/stamps/animals/"
SURROUND = "/usr/share/sounds/alsa/"
LETTERS = "/usr/share/klettres/en/"
PROMPTS = "/usr/share/asterisk/sounds/en_US_f_Allison/"
PROMPT_TEXTS = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz"
MUSIC = "/usr/share/asterisk/moh/"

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

# klettres' syllables that are sounds, not words.
NOT_WORDS = {"aw", "ch", "th"}
# The prompts whose transcript is not what is said word for word, or whose
# words have no one written form: tones, notes in brackets, symbols, names of
# protocols, products and web addresses, a misspelt or hyphenated word the
# speaker says as one. Fixes of the transcripts' spelling where the words are
# plain.
PROMPT_SKIPS = ("silence/", "spy-", "demo-", "letters/ascii")
PROMPT_DROPS = {"digits/a-m", "digits/p-m", "de-activated", "unidentified-no-callback", "confbridge-binaural-on",
                "confbridge-binaural-off", "to-rerecord-it", "vm-reenterpassword", "vm-review", "vm-torerecord",
                "dir-usingkeypad", "dictate/both_help", "dictate/enter_filename", "invalid", "pbx-invalid"}
PROMPT_FIXES = {"fourtieth": "fortieth", "represenatives": "representatives", "umute": "unmute",
                "xray": "x ray"}
# The sources whose right answer is no words.
NO_SPEECH = ("silence", "roomtone", "music")
# The sources kept out of the mixes: the single human words, and the sources
# added after the mixes were made, so that each mix and its reference stay as
# they were.
NOT_IN_MIX = ("words", "animals", "surround", "alphabet", "syllables", "prompts", "numbers", "letters",
              "nato") + NO_SPEECH
# No speech, per half: (source, name, seconds, how it is made). Noise is sox's
# (repeatable with -R), at levels from a quiet room's to a loud fan's; music
# is a stretch of a track on hold, (file, start in s).
QUIET = {
    "tuning": [("silence", "06s", 6, None), ("silence", "15s", 15, None), ("silence", "30s", 30, None),
               ("roomtone", "pink-quiet", 20, [(["pinknoise"], 0.004)]),
               ("roomtone", "rumble", 15, [(["brownnoise", "lowpass", "300"], 0.06)]),
               ("roomtone", "hum50", 12, [(["sine", "50"], 0.02), (["sine", "150"], 0.008),
                                          (["sine", "250"], 0.004), (["pinknoise"], 0.002)]),
               ("music", "cold-day", 20, ("macroform-cold_day", 30)),
               ("music", "robot-dity", 15, ("macroform-robot_dity", 60)),
               ("music", "simplicity", 25, ("macroform-the_simplicity", 100))],
    "heldout": [("silence", "05s", 5, None), ("silence", "10s", 10, None), ("silence", "25s", 25, None),
                ("roomtone", "fan", 20, [(["brownnoise", "lowpass", "600"], 0.05), (["sine", "120"], 0.006),
                                         (["pinknoise"], 0.006)]),
                ("roomtone", "hum60", 12, [(["sine", "60"], 0.02), (["sine", "180"], 0.01),
                                           (["whitenoise", "highpass", "2000"], 0.002)]),
                ("roomtone", "hiss", 18, [(["whitenoise", "highpass", "1000"], 0.01)]),
                ("music", "morning-coffee", 20, ("manolo_camp-morning_coffee", 10)),
                ("music", "system-1", 15, ("reno_project-system", 40)),
                ("music", "system-2", 25, ("reno_project-system", 200))],
}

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
        return found + self.later()

    def convert(self, source, folder, name, options=(), cut=None):
        """`source` as a 16 kHz mono wav DIR/originals/FOLDER/NAME.wav, or the
        `cut` (start, seconds) of it."""
        wav = self.path("originals", folder, name + ".wav")
        if not os.path.exists(wav):
            run(["ffmpeg", "-v", "error", "-y"] + list(options) + ["-i", source] +
                (["-ss", str(cut[0]), "-t", str(cut[1])] if cut else []) +
                ["-ac", "1", "-ar", "16000", wav + ".part.wav"])
            os.replace(wav + ".part.wav", wav)
        return wav

    @staticmethod
    def prompts():
        """The telephone prompts taken: (source, file, reference), from the
        transcripts' "name: text" lines."""
        texts = {}
        with gzip.open(PROMPT_TEXTS, "rt") as f:
            for line in f:
                name, colon, text = line.partition(":")
                if colon and not line.startswith(";"):
                    texts[name.strip()] = text.strip()
        chosen = {"prompts": [], "numbers": [], "letters": [], "nato": []}
        for name, text in sorted(texts.items()):
            if (name.startswith(PROMPT_SKIPS) or name in PROMPT_DROPS or re.search(r"[][()<>*#@]|www", text)
                    or not os.path.exists(PROMPTS + name + ".g722")):
                continue
            words = " ".join(PROMPT_FIXES.get(w, w) for w in normalize(text).split())
            folder = name.partition("/")[0] if "/" in name else ""
            if folder == "digits" and not name.startswith("digits/h-"):
                chosen["numbers"].append((name, words))
            elif folder == "letters" and re.fullmatch("[a-z]|zed", words):
                chosen["letters"].append((name, words))
            elif folder == "phonetic":
                chosen["nato"].append((name, words))
            elif folder in ("", "dictate", "followme") and len(words.split()) > 1:
                chosen["prompts"].append((name, words))
        # Every third sentence: enough of them beside the other sources.
        chosen["prompts"] = chosen["prompts"][::3]
        return [(source, PROMPTS + name + ".g722", words) for source, taken in chosen.items() for name, words in taken]

    def quiet(self, half, source, name, seconds, how):
        """A no-speech recording: digital silence, the sum of sox's noises and
        tones, or a stretch of music."""
        if isinstance(how, tuple):
            return self.convert(MUSIC + how[0] + ".g722", source, "%s-%s" % (half, name), ["-f", "g722"],
                                (how[1], seconds))
        wav = self.path("originals", source, "%s-%s.wav" % (half, name))
        if not os.path.exists(wav):
            total = [0.0] * (16000 * seconds)
            for effects, gain in how or []:
                raw = subprocess.run(["sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", "-t", "raw", "-",
                                      "synth", str(seconds)] + effects + ["vol", str(gain)],
                                     check=True, capture_output=True).stdout
                for i, value in enumerate(array.array("h", raw)[:len(total)]):
                    total[i] += value
            write_wav(wav, 16000, array.array("h", (clip(v) for v in total)))
        return wav

    def later(self):
        """The sources added after the first ones, in a fixed order."""
        found = []
        for wav in sorted(glob.glob(SURROUND + "*.wav")):
            name = os.path.basename(wav)[:-4]
            if name != "Noise":
                found.append(("tuning", "surround", self.convert(wav, "surround", name),
                              name.lower().replace("_", " ")))
        for ogg in sorted(glob.glob(LETTERS + "alpha/*.ogg")):
            name = os.path.basename(ogg)[:-4].lower()
            found.append(("tuning", "alphabet", self.convert(ogg, "alphabet", name), name))
        for ogg in sorted(glob.glob(LETTERS + "syllab/*.ogg")):
            name = os.path.basename(ogg)[:-4].lower()
            if name not in NOT_WORDS:
                found.append(("tuning", "syllables", self.convert(ogg, "syllables", name), name))
        for source, g722, words in self.prompts():
            name = os.path.relpath(g722, PROMPTS)[:-5].replace("/", "-")
            found.append(("heldout", source, self.convert(g722, source, name, ["-f", "g722"]), words))
        for half in ("tuning", "heldout"):
            for source, name, seconds, how in QUIET[half]:
                found.append((half, source, self.quiet(half, source, name, seconds, how), ""))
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
            # About five minutes: the half's wav recordings of the sources
            # made into mixes, in a fixed shuffled order, many speakers one
            # after another.
            chosen = [(wav, ref) for h, s, c, wav, ref in self.rows
                      if h == half and c == "wav" and s not in NOT_IN_MIX]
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
