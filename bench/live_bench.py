#!/usr/bin/env python3
"""Live mode, measured against a real sound server whose default source is a
pipe fed with the corpus's held-out speech in real time.

    bench/live_bench.py ~/corpus [--feed call|stream] [--minutes N] [--server pulseaudio|pipewire]

Two feeds, both from the held-out half's wav recordings:

  call    every recording (speech by people and synthetic voices, and the
          silence, room tone and music rows) in a fixed shuffled order, each
          followed by 1.5 s of quiet room noise; about 30 minutes. An
          utterance is one recording.
  stream  continuous speech: the speech recordings cut to their speech and
          joined by short pauses (0.2 to 0.7 s of the same noise), shuffled
          again on every pass, for --minutes (30). An utterance is what the
          listener made one: from its final's start to the next final's.

--minutes cuts either feed short for a trial. A recording's speech lies
between its first and last 10 ms frames within 20 dB of its loudest ("loud
frames"). The listener's `at` times are put on the feed's timeline by the one
offset that lines most finals up with the start of a recording's speech.

Prints:
  - the delay from an utterance's last loud frame to its final (a call's
    recording may get two finals: the last one counts): median, 90th
    percentile, maximum; the same from when the server delivered that frame
    to a plain client (`parec --latency-msec 10`, the witness);
  - the delay from the start of speech to the first partial, and the share of
    utterances with more than 2 s of speech that got a partial;
  - partials per utterance, and taken-back partials: the share of partials
    whose words (in wer.py's normal form) are not a prefix of the next event's,
    partial or final, and the words that dropped out that way;
  - word errors of the finals, of `listen --file` on the fed audio, and the
    difference; on a call, the words written on the no-speech recordings,
    which the word errors leave out;
  - the listener's CPU share and resident memory, sampled every 5 s, in the
    first and last five minutes (thirds of a shorter feed), and the final
    delays there: a listener that falls behind has them grow;
  - the delay from closing standard input to exit, finals written after it,
    the recordings of a call that got no final, lines on standard error and
    lines that are no JSON event.

--cores runs the listener (live and file) under `taskset -c`; run the tool
itself under taskset to keep the servers and the feeder off those cores.
--server pipewire runs PipeWire with its PulseAudio service (pipewire,
wireplumber, pipewire-pulse, on a D-Bus session bus of their own) in place of
a PulseAudio daemon. Run after scripts/build."""
import argparse
import array
import bisect
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # noqa: E402  the 10 ms levels of half an hour, in C

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wer import distance, normalize  # noqa: E402

RATE = 16000
FRAME = RATE // 100
GAP = 1.5
PAUSES = (0.2, 0.7)

# A stretch of the feed, in seconds on its timeline: a recording's audio, the
# first and last loud frames in it (None on a no-speech recording), its
# reference words and its source.
Piece = collections.namedtuple("Piece", "audio_start audio_end start end words source")

# An utterance as measured: where its speech starts and its last loud frame
# ends, on the feed's timeline; its finals' and partials' event times.
Utterance = collections.namedtuple("Utterance", "start end finals partials")


def noise(seconds):
    return subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", "-t", "raw", "-",
                           "synth", "%.3f" % seconds, "whitenoise", "vol", "0.002"],
                          capture_output=True, check=True).stdout


def load(path):
    return subprocess.run(["sox", path, "-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                           "-"], capture_output=True, check=True).stdout


def loud_frames(raw):
    """The indexes of the 10 ms frames within 20 dB of the loudest."""
    levels = [audioop.rms(raw[at:at + 2 * FRAME], 2) for at in range(0, len(raw) - 2 * FRAME + 1, 2 * FRAME)]
    if not levels or max(levels) == 0:
        return []
    return [i for i, level in enumerate(levels) if level >= max(levels) / 10]


def recordings(corpus):
    """The held-out half's wav recordings: (source, raw audio, loud frames, words)."""
    rows = []
    with open(os.path.join(corpus, "manifest.tsv")) as f:
        for line in f:
            half, source, channel, path, reference = line.rstrip("\n").split("\t")
            if half == "heldout" and channel == "wav" and source != "mix":
                rows.append((source, path, normalize(reference).split()))
    result = []
    for source, path, words in rows:
        raw = load(path)
        result.append((source, raw, loud_frames(raw) if words else [], words))
    return result


def build_feed(corpus, kind, minutes):
    """The feed's audio, its pieces, and the end times of its loud frames."""
    rng = random.Random(1)
    clips = recordings(corpus)
    feed, pieces, loud = bytearray(noise(GAP)), [], []

    def add(source, raw, frames, words):
        offset = len(feed) / 2 / RATE
        loud.extend(offset + (i + 1) / 100 for i in frames)
        pieces.append(Piece(offset, offset + len(raw) / 2 / RATE, offset + frames[0] / 100 if frames else None,
                            offset + (frames[-1] + 1) / 100 if frames else None, words, source))
        feed.extend(raw)

    if kind == "call":
        rng.shuffle(clips)
        for clip in clips:
            if len(feed) / 2 / RATE >= minutes * 60:
                break
            add(*clip)
            feed.extend(noise(GAP))
        return bytes(feed), pieces, loud
    speech = [c for c in clips if c[3] and c[2]]
    pauses = {}
    while len(feed) / 2 / RATE < minutes * 60:
        rng.shuffle(speech)
        for source, raw, frames, words in speech:
            # Cut to its speech with 0.1 s on each side.
            first, last = max(0, frames[0] - 10), min(len(raw) // (2 * FRAME), frames[-1] + 11)
            add(source, raw[first * 2 * FRAME:last * 2 * FRAME], [i - first for i in frames], words)
            pause = round(rng.uniform(*PAUSES), 2)
            if pause not in pauses:
                pauses[pause] = noise(pause)
            feed.extend(pauses[pause])
            if len(feed) / 2 / RATE >= minutes * 60:
                break
    feed.extend(noise(GAP))
    return bytes(feed), pieces, loud


class Reader(threading.Thread):
    """Timestamps each line a process writes."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.lines = stream, []

    def run(self):
        for line in self.stream:
            self.lines.append((time.monotonic(), line.decode(errors="replace").strip()))


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


class Witness(threading.Thread):
    """A plain PulseAudio client recording the source: the samples it gets and
    when each read returned."""

    def __init__(self, env, rate, latency_msec):
        super().__init__(daemon=True)
        self.process = subprocess.Popen(
            ["parec", "--latency-msec=%d" % latency_msec, "--raw", "--format=s16le", "--rate=%d" % rate,
             "--channels=1"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.data, self.reads = bytearray(), []

    def run(self):
        while True:
            got = os.read(self.process.stdout.fileno(), 65536)
            if not got:
                break
            self.data += got
            self.reads.append((time.monotonic(), len(self.data) // 2))

    def delivered(self, feed, positions):
        """When the witness got each of the feed's sample positions (which
        must grow), found by matching its samples to the feed's: a server may
        add silence before the feed starts and round samples on the way."""
        fed, got = array.array("h", feed), array.array("h", bytes(self.data))

        def mismatch(offset, at):
            return sum(abs(got[offset + at + i] - fed[at + i]) for i in range(0, 1600, 16))

        times, offset, reads = [], None, iter(self.reads)
        read = next(reads, None)
        for at in positions:
            if at + 1600 > len(fed):
                break
            if offset is None:  # the first stretch: any place in the first three seconds
                window = range(0, max(0, min(len(got) - at - 1600, 48000)))
            else:  # later ones: close to the last, the clocks drift little
                window = range(max(0, offset - 160), min(offset + 161, len(got) - at - 1600))
            if not window:
                break
            offset = min(window, key=lambda o: mismatch(o, at))
            while read is not None and read[1] <= offset + at:
                read = next(reads, None)
            if read is None:
                break
            times.append(read[0])
        return times


def summary(values):
    if not values:
        return "none"
    values = sorted(values)
    return "median %.2f s, 90th percentile %.2f s, max %.2f s (%d)" % (
        values[len(values) // 2], values[int(len(values) * 0.9)], values[-1], len(values))


def median(values):
    return sorted(values)[len(values) // 2] if values else float("nan")


def wait_for(path, servers):
    while not os.path.exists(path):
        if any(p.poll() is not None for p in servers):
            raise RuntimeError("a sound server process ended at start")
        time.sleep(0.05)


def start_server(kind, work, rate=RATE):
    """Starts the sound server with a pipe source `mic` (work/mic, 16-bit mono
    at `rate`) as its default source; returns its processes and a client's
    environment."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pipe = "module-pipe-source source_name=mic file=%s/mic format=s16le rate=%d channels=1" % (work, rate)
    servers = []
    if kind == "pulseaudio":
        env = dict(os.environ, PULSE_RUNTIME_PATH=work + "/runtime", HOME=work, PULSE_SERVER="unix:" + work + "/native")
        servers.append(subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
             "-L", "module-native-protocol-unix socket=%s/native auth-anonymous=1" % work, "-L", pipe],
            env=env, **quiet))
        wait_for(work + "/mic", servers)
        return servers, env
    env = dict(os.environ, XDG_RUNTIME_DIR=work + "/runtime", HOME=work,
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + work + "/bus")
    env.pop("PULSE_RUNTIME_PATH", None)
    servers.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + work + "/bus"], env=env, **quiet))
    wait_for(work + "/bus", servers)
    servers.append(subprocess.Popen(["pipewire"], env=env, **quiet))
    wait_for(work + "/runtime/pipewire-0", servers)
    servers.append(subprocess.Popen(["wireplumber"], env=env, **quiet))
    servers.append(subprocess.Popen(["pipewire-pulse"], env=env, **quiet))
    wait_for(work + "/runtime/pulse/native", servers)
    env["PULSE_SERVER"] = "unix:" + work + "/runtime/pulse/native"
    subprocess.run(["pactl", "load-module"] + pipe.split(" "), env=env, check=True, **quiet)
    wait_for(work + "/mic", servers)
    while subprocess.run(["pactl", "get-default-source"], env=env, capture_output=True,
                         text=True).stdout.strip() != "mic":
        subprocess.run(["pactl", "set-default-source", "mic"], env=env, **quiet)
        time.sleep(0.05)
    return servers, env


def fit_offset(ats, starts):
    """The offset of the listener's timeline from the feed's: the one that
    puts most `at` times within 0.25 s of a start of speech, refined to the
    median of their residuals. Returns it and the share lined up."""
    starts = sorted(starts)
    if not ats or not starts:
        return 0.0, 0.0

    def residual(t):
        i = bisect.bisect_left(starts, t)
        return min((abs(t - s), t - s) for s in starts[max(0, i - 1):i + 1])[1]

    best, best_count = 0.0, -1
    for step in range(-100, 6001):
        d = step / 100
        count = sum(abs(residual(a - d)) <= 0.25 for a in ats)
        if count > best_count:
            best, best_count = d, count
    close = [residual(a - best) for a in ats if abs(residual(a - best)) <= 0.25]
    return best + median(close), best_count / len(ats)


def words_of(texts):
    return [w for t in texts for w in normalize(t).split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus", help="the corpus folder (bench/corpus.py)")
    parser.add_argument("--feed", choices=["call", "stream"], default="call")
    parser.add_argument("--minutes", type=float, help="the feed's length (call: all of it, stream: 30)")
    parser.add_argument("--listen", default=os.path.join(os.path.dirname(__file__), "..", "build", "listen"))
    parser.add_argument("--cores", help="the cores the listener runs on (taskset -c)")
    parser.add_argument("--server", choices=["pulseaudio", "pipewire"], default="pulseaudio")
    parser.add_argument("--lead", type=float, default=0.1,
                        help="seconds the feed stays ahead of real time: PipeWire's pipe source fills a moment it "
                             "finds the pipe empty with a block of zeros (a click, and a delay that stays)")
    parser.add_argument("--witness-msec", type=int, default=10,
                        help="the witness's latency: PipeWire runs its whole graph at the period of its most "
                             "demanding client, so a witness asking less than the listener sets the listener's period")
    args = parser.parse_args()
    minutes = args.minutes if args.minutes is not None else (1e9 if args.feed == "call" else 30)
    listen_command = (["taskset", "-c", args.cores] if args.cores else []) + [os.path.abspath(args.listen)]

    feed, pieces, loud = build_feed(args.corpus, args.feed, minutes)
    rate = RATE
    work = tempfile.mkdtemp()
    os.mkdir(work + "/runtime", 0o700)
    servers, env = start_server(args.server, work, rate)
    processes = []
    try:
        stderr = open(work + "/stderr", "wb")
        listen = subprocess.Popen(listen_command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=stderr)
        processes.append(listen)
        listen_out = Reader(listen.stdout)
        listen_out.start()
        witness = Witness(env, rate, args.witness_msec)
        processes.append(witness.process)
        witness.start()
        while True:
            outputs = subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                                     capture_output=True, text=True).stdout
            if len(outputs.splitlines()) >= 2:
                break
            if listen.poll() is not None:
                raise RuntimeError("the listener exited before it recorded: %r" % listen_out.lines)
            time.sleep(0.05)

        samples = []  # (feed seconds, CPU seconds, resident KiB)
        fifo = os.open(work + "/mic", os.O_WRONLY)
        chunk = rate // 50 * 2
        start = time.monotonic()
        server_cpu_start = sum(cpu_seconds(p.pid) for p in servers)
        for at in range(0, len(feed), chunk):
            os.write(fifo, feed[at:at + chunk])
            due = start + (at + chunk) / 2 / rate - args.lead
            if not samples or due - start - samples[-1][0] >= 5:
                samples.append((due - start, cpu_seconds(listen.pid), rss_kib(listen.pid)))
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        fed = time.monotonic() - start
        time.sleep(1.0)
        samples.append((time.monotonic() - start, cpu_seconds(listen.pid), rss_kib(listen.pid)))
        server_cpu = sum(cpu_seconds(p.pid) for p in servers) - server_cpu_start
        closed = time.monotonic()
        listen.stdin.close()
        try:
            listen.wait(timeout=120)
        except subprocess.TimeoutExpired:
            print("listen: no exit within 120 s of standard input closing")
            listen.kill()
            listen.wait()
        exited = time.monotonic()
        listen_out.join(timeout=5)
        stderr.close()

        events, bad = [], []
        for t, line in listen_out.lines:
            try:
                events.append((t, json.loads(line)))
            except ValueError:
                bad.append(line)

        def written(moment):  # when the feed held this moment (the lead makes it early)
            return start + max(0.0, moment - args.lead)

        finals = [(t, e) for t, e in events if e.get("type") == "final"]
        partials = [(t, e) for t, e in events if e.get("type") == "partial"]
        speech = [p for p in pieces if p.start is not None]
        offset, lined_up = fit_offset([e["at"] for _, e in finals], [p.start for p in speech])
        starts = [e["at"] - offset for _, e in finals]
        print("feed: %s, held-out half, %.1f minutes, %d recordings (%d with speech), %s; listen exit status %s" % (
            args.feed, fed / 60, len(pieces), len(speech), args.server, listen.returncode))
        print("listen: %d finals, %d partials; `at` is the feed's time %+.2f s (%.0f %% of finals within 0.25 s of a "
              "start of speech)" % (len(finals), len(partials), offset, 100 * lined_up))

        # The utterances, and the finals that belong to no speech.
        audio_starts = [p.audio_start for p in pieces]

        def piece_of(t):  # the recording whose audio, or the noise after it, holds t (0.3 s early counts)
            return max(0, bisect.bisect_right(audio_starts, t + 0.3) - 1)

        utterances, no_speech_finals = [], []
        if args.feed == "call":
            owned = collections.defaultdict(list)
            for (t, e), s in zip(finals, starts):
                owned[piece_of(s)].append((t, e))
            missed = collections.Counter()
            last_final = start
            for i, p in enumerate(pieces):
                if p.start is None:
                    no_speech_finals += owned[i]
                    continue
                times = [t for t, _ in owned[i]]
                if not times:
                    missed[p.source] += 1
                    continue
                lower = max(last_final, written(p.audio_start))
                utterances.append(Utterance(p.start, p.end, times,
                                            [t for t, _ in partials if lower < t <= times[-1]]))
                last_final = times[-1]
            print("listen: recordings with speech that got no final: %d of %d%s" % (
                sum(missed.values()), len(speech),
                " (" + ", ".join("%s %d" % kv for kv in sorted(missed.items())) + ")" if missed else ""))
        else:
            previous = start
            for i, ((t, e), s) in enumerate(zip(finals, starts)):
                cut = starts[i + 1] - 0.1 if i + 1 < len(finals) else float("inf")
                first = bisect.bisect_left(loud, s)
                last = bisect.bisect_left(loud, cut) - 1
                if first > last:
                    no_speech_finals.append((t, e))
                    continue
                utterances.append(Utterance(loud[first] - 0.01, loud[last], [t],
                                            [pt for pt, _ in partials if previous < pt <= t]))
                previous = t
            if starts:
                gaps = [b - a for a, b in zip(starts, starts[1:])]
                print("listen: longest stretch between two finals' starts: %.1f s; speech after the last final's "
                      "start: %.1f s" % (max(gaps, default=0.0), max(0.0, loud[-1] - starts[-1])))

        final_delays = [u.finals[-1] - written(u.end) for u in utterances]
        print("listen: last loud frame to final:    " + summary(final_delays))
        slowest = sorted(zip(final_delays, utterances), key=lambda pair: -pair[0])[:3]
        print("listen: slowest finals: " + ", ".join("%.2f s (%s, speech %.1f-%.1f s of the feed)" % (
            d, pieces[piece_of(u.start)].source, u.start, u.end) for d, u in slowest))
        first_partials = [[t for t in u.partials if t >= written(u.start)] for u in utterances]
        print("listen: start of speech to partial:  " +
              summary([ps[0] - written(u.start) for u, ps in zip(utterances, first_partials) if ps]))
        long_ones = [bool(u.partials) for u in utterances if u.end - u.start > 2]
        print("listen: utterances with more than 2 s of speech that got a partial: %d of %d" % (
            sum(long_ones), len(long_ones)))
        counts = [len(u.partials) for u in utterances]
        print("listen: partials per utterance: median %d, mean %.1f, max %d" % (
            median(counts), sum(counts) / max(1, len(counts)), max(counts, default=0)))
        # A partial is taken back when its words are not a prefix of the next
        # event's, partial or final.
        shown = [(e["type"], normalize(e.get("text", "")).split()) for _, e in events
                 if e.get("type") in ("partial", "final")]
        taken_back, dropped = 0, 0
        for (kind, words), (_, following) in zip(shown, shown[1:]):
            if kind == "partial" and following[:len(words)] != words:
                taken_back += 1
                common = next((i for i, (a, b) in enumerate(zip(words, following)) if a != b),
                              min(len(words), len(following)))
                dropped += len(words) - common
        print("listen: partials taken back: %d of %d (%.1f %%), %d words dropped" % (
            taken_back, len(partials), 100 * taken_back / max(1, len(partials)), dropped))

        # The same delays from the moment the server delivered those samples
        # to a plain client: what is left is the listener's own.
        witness.process.kill()
        witness.join(timeout=5)
        bounds = [(int(u.start * rate), int(u.end * rate)) for u in utterances]
        delivered = witness.delivered(feed, [b for pair in bounds for b in pair])
        lags = [d - written(b / rate) for d, b in zip(delivered[0::2], (s for s, _ in bounds))]
        print("server: sample written to the source to delivered to a plain client: " + summary(lags))
        print("server: CPU %.1f %% of one core" % (100 * server_cpu / fed))
        print("listen: last loud frame delivered to final: " +
              summary([u.finals[-1] - d for u, d in zip(utterances, delivered[1::2])]))
        print("listen: start of speech delivered to partial: " +
              summary([ps[0] - d for ps, d in zip(first_partials, delivered[0::2]) if ps]))

        print("listen: standard input closed to exit: %.3f s; finals after it: %d" % (
            exited - closed, sum(t > closed for t, _ in finals)))
        with open(work + "/stderr", "rb") as f:
            err = f.read()
        errors = [e.get("message") for _, e in events if e.get("type") == "error"]
        print("listen: standard error %d bytes%s; %d lines no JSON; error events: %s" % (
            len(err), " (%r)" % err[:200] if err else "", len(bad), errors or "none"))

        # Word errors over the whole feed, one alignment: the finals on no
        # speech are left out and counted apart.
        reference = [w for p in speech for w in p.words]
        no_speech = {id(e) for _, e in no_speech_finals}
        live_words = words_of(e["text"] for _, e in finals if id(e) not in no_speech)

        def rate_of(hypothesis):
            errors = distance(reference, hypothesis)
            return 100 * errors / len(reference), "%.1f %% (%d/%d)" % (100 * errors / len(reference), errors,
                                                                       len(reference))
        live_rate, live_text = rate_of(live_words)
        print("listen: word errors of the finals: " + live_text)
        with wave.open(work + "/call.wav", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(feed)
        as_file = subprocess.run(listen_command + ["--file", work + "/call.wav"], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True)
        file_finals = [e for e in map(json.loads, as_file.stdout.splitlines()) if e["type"] == "final"]
        file_speech = [e for e in file_finals if pieces[piece_of(e["at"])].start is not None]
        if args.feed == "stream":  # every final of a stream is on speech
            file_speech = file_finals
        file_rate, file_text = rate_of(words_of(e["text"] for e in file_speech))
        print("listen --file, the same audio: word errors %s; live minus file %+.1f points" % (
            file_text, live_rate - file_rate))
        file_words = words_of(e["text"] for e in file_speech)
        print("listen: finals against the file's words: %d of %d differ" % (
            distance(file_words, live_words), len(file_words)))
        if args.feed == "call":
            silent = [p for p in pieces if p.start is None]
            print("listen: words on the %d no-speech recordings (%.0f s): live %d, file %d" % (
                len(silent), sum(p.audio_end - p.audio_start for p in silent),
                len(words_of(e["text"] for _, e in no_speech_finals)),
                len(words_of(e["text"] for e in file_finals if e not in file_speech))))

        # Flat over the call: the first and last five minutes (or thirds).
        span = min(300.0, fed / 3)

        def window(lo, hi):
            inside = [s for s in samples if lo <= s[0] <= hi]
            if len(inside) < 2:
                return "no samples"
            cpu = (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])
            delays = [d for d, u in zip(final_delays, utterances) if lo <= u.end <= hi]
            server = [lag for lag, u in zip(lags, utterances) if lo <= u.end <= hi]
            return ("CPU %.1f %% of one core, resident %d-%d MB, final delay median %.2f s (%d), server's delivery "
                    "median %.2f s") % (100 * cpu, min(s[2] for s in inside) / 1024,
                                        max(s[2] for s in inside) / 1024, median(delays), len(delays), median(server))
        print("listen: first %.0f s: %s" % (span, window(0, span)))
        print("listen: last %.0f s:  %s" % (span, window(fed - span, fed + 2)))
        by_minute = {}
        for s in samples:
            by_minute.setdefault(int(s[0] // 60), s[2])
        print("listen: CPU %.1f %% of one core over the call; resident memory by minute: %s MB" % (
            100 * (samples[-1][1] - samples[0][1]) / (samples[-1][0] - samples[0][0]),
            " ".join("%d" % (kib / 1024) for _, kib in sorted(by_minute.items()))))
        if len(utterances) > 2:
            xs, ys = [u.end for u in utterances], final_delays
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / max(1e-9, sum((x - mx) ** 2 for x in xs))
            print("listen: final delays grow by %+.3f s per 10 minutes of the call (least squares)" % (600 * slope))
    finally:
        for p in processes + servers[::-1]:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
