#!/usr/bin/env python3
"""Live mode, measured against a real PulseAudio daemon whose default source
is a pipe fed with speech in real time (the LibriVox clips of
pocketsphinx-testdata, each followed by 2 s of quiet room noise, repeated for
--minutes). Prints:

  - the delay from the end of each utterance's audio to its "final" event,
  - the delay from the start of each utterance's speech to its first "partial",
  - the delay from closing standard input to the listener's exit,
  - CPU use and resident memory over the call (sampled, to show it is flat),
  - the word error rate of the finals against the clips' transcriptions, and
    of `listen --file` on the same audio, and how far the finals are from
    the file's words,

and, with --compare, the same final delays for `pocketsphinx_continuous -inmic
yes` recording the same source at the same time. A plain `parec --latency-msec
10` (--witness-msec) records the source beside the listener as a witness of when the server
delivers each sample to any client: the delays are also shown from that
delivery, which takes out the wait of the server and its test source. --server pipewire runs the
same call on PipeWire with its PulseAudio service (pipewire, wireplumber,
pipewire-pulse, on a D-Bus session bus of their own) instead of a PulseAudio
daemon. Run after scripts/build."""
import argparse
import array
import collections
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import transcription  # noqa: E402
from wer import distance  # noqa: E402

DATA = "/usr/share/pocketsphinx/test/data/librivox/"
MODEL = "/usr/share/pocketsphinx/model/en-us/"
RATE = 16000


def speech_bounds(samples):
    """First and last 10 ms whose level reaches a tenth of the loudest."""
    levels = []
    for at in range(0, len(samples) - 160, 160):
        window = samples[at:at + 160]
        levels.append((sum(s * s for s in window) / 160) ** 0.5)
    loud = max(levels) / 10
    first = next(i for i, v in enumerate(levels) if v >= loud)
    last = max(i for i, v in enumerate(levels) if v >= loud)
    return first / 100, (last + 1) / 100


# Where an utterance lies in the feed, in seconds: its first and last loud
# frames and the end of its clip's audio; and the clip it came from.
Utterance = collections.namedtuple("Utterance", "start end audio_end clip")


def build_feed(minutes):
    clips = sorted(f for f in os.listdir(DATA) if f.endswith(".wav"))
    gap = subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", "-t", "raw", "-",
                          "synth", "2", "whitenoise", "vol", "0.002"], capture_output=True, check=True).stdout
    feed, utterances = bytearray(gap), []
    while len(feed) / 2 / RATE < minutes * 60:
        for clip in clips:
            with wave.open(DATA + clip) as w:
                raw = w.readframes(w.getnframes())
            samples = array.array("h", raw)
            start, end = speech_bounds(samples)
            offset = len(feed) / 2 / RATE
            utterances.append(Utterance(offset + start, offset + end, offset + len(samples) / RATE,
                                        clip[:-len(".wav")]))
            feed += raw + gap
    return bytes(feed), utterances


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


def delays(events, moments):
    """For each moment, the delay to the first event after it."""
    result = []
    for moment in moments:
        later = [t for t in events if t >= moment]
        if later:
            result.append(later[0] - moment)
    return result


def own_delays(finals, ends, audio_ends):
    """For each utterance, the delay from the end of its clip's audio to its
    own final, the first after its last loud frame: that may come before the
    clip's audio ends (in its trailing noise), a negative delay, not the wait
    for the next utterance's final."""
    return [d + end - audio_end for d, end, audio_end in zip(delays(finals, ends), ends, audio_ends)]


class Witness(threading.Thread):
    """A plain PulseAudio client recording the source: the samples it gets and
    when each read returned."""

    def __init__(self, env, rate, latency_msec):
        super().__init__(daemon=True)
        self.process = subprocess.Popen(
            ["parec", "--latency-msec=%d" % latency_msec, "--raw", "--format=s16le", "--rate=%d" % rate, "--channels=1"],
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
            return sum(abs(got[offset + at + i] - fed[at + i]) for i in range(0, 1600, 8))

        times, offset, reads = [], None, iter(self.reads)
        read = next(reads, None)
        for at in positions:
            if at + 1600 > len(fed):
                break
            if offset is None:  # the first stretch: any place in the first three seconds
                window = range(0, min(len(got) - at - 1600, 48000))
            else:  # later ones: close to the last, the clocks drift little
                window = range(offset - 160, offset + 161)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--listen", default=os.path.join(os.path.dirname(__file__), "..", "build", "listen"))
    parser.add_argument("--server", choices=["pulseaudio", "pipewire"], default="pulseaudio")
    parser.add_argument("--lead", type=float, default=0.1,
                        help="seconds the feed stays ahead of real time: PipeWire's pipe source fills a moment it "
                             "finds the pipe empty with a block of zeros (a click, and a delay that stays)")
    parser.add_argument("--witness-msec", type=int, default=10,
                        help="the witness's latency: PipeWire runs its whole graph at the period of its most "
                             "demanding client, so a witness asking less than the listener sets the listener's period")
    parser.add_argument("--source-rate", type=int, default=RATE,
                        help="the pipe source's rate; the speech is resampled to it (PipeWire's graph runs at 48000)")
    args = parser.parse_args()

    feed, utterances = build_feed(args.minutes)
    rate = args.source_rate
    if rate != RATE:
        feed = subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed-integer", "-b", "16", "-c", "1", "-",
                               "-t", "raw", "-r", str(rate), "-"], input=feed, capture_output=True, check=True).stdout
    work = tempfile.mkdtemp()
    os.mkdir(work + "/runtime", 0o700)
    servers, env = start_server(args.server, work, rate)
    processes = []
    try:
        listen = subprocess.Popen([args.listen], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        processes.append(listen)
        listen_out = Reader(listen.stdout)
        listen_out.start()
        clients = 1
        if args.compare:
            stock = subprocess.Popen(
                ["pocketsphinx_continuous", "-inmic", "yes", "-hmm", MODEL + "en-us", "-lm", MODEL + "en-us.lm.bin",
                 "-dict", MODEL + "cmudict-en-us.dict", "-logfn", "/dev/null"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            processes.append(stock)
            stock_out = Reader(stock.stdout)
            stock_out.start()
            clients = 2
        witness = Witness(env, rate, args.witness_msec)
        processes.append(witness.process)
        witness.start()
        clients += 1
        while True:
            outputs = subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                                     capture_output=True, text=True).stdout
            if len(outputs.splitlines()) >= clients:
                break
            time.sleep(0.05)

        samples = []
        fifo = os.open(work + "/mic", os.O_WRONLY)
        chunk = rate // 50 * 2
        start = time.monotonic()
        cpu_start = cpu_seconds(listen.pid)
        server_cpu_start = sum(cpu_seconds(p.pid) for p in servers)
        for at in range(0, len(feed), chunk):
            os.write(fifo, feed[at:at + chunk])
            due = start + (at + chunk) / 2 / rate - args.lead
            if int(due - start) % 30 == 0 and (not samples or due - start - samples[-1][0] >= 29):
                samples.append((due - start, rss_kib(listen.pid)))
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        fed = time.monotonic() - start
        time.sleep(1.0)
        cpu = cpu_seconds(listen.pid) - cpu_start
        server_cpu = sum(cpu_seconds(p.pid) for p in servers) - server_cpu_start
        peak = rss_kib(listen.pid)
        closed = time.monotonic()
        listen.stdin.close()
        listen.wait(timeout=30)
        exited = time.monotonic()
        listen_out.join(timeout=5)

        events = [(t, json.loads(line)) for t, line in listen_out.lines if line]
        finals = [t for t, e in events if e["type"] == "final"]
        partials = [t for t, e in events if e["type"] == "partial"]
        # When the feed held each moment (the lead makes it early).
        def written(moment):
            return start + max(0.0, moment - args.lead)
        heard = [u for u in utterances if u.end < fed]
        ends = [written(u.end) for u in heard]
        audio_ends = [written(u.audio_end) for u in heard]
        starts = [written(u.start) for u in utterances if u.start < fed]
        print("call: %.1f minutes, %d utterances, listen exit status %d" % (fed / 60, len(ends), listen.returncode))
        # A clip's background noise goes on for 0.3 to 0.4 s after its last
        # loud frame, louder than the gaps: the recognizer rightly hears it as
        # part of the utterance. Both ends are shown.
        print("listen: end of the clip's audio to final: " + summary(own_delays(finals, ends, audio_ends)))
        print("listen: last loud frame to final:    " + summary(delays(finals, ends)))
        print("listen: start of speech to partial:  " + summary(delays(partials, starts)))
        # The same delays from the moment the server delivered those samples
        # to a plain client: what is left is the listener's own.
        witness.process.kill()
        witness.join(timeout=5)
        bounds = [(int(u.start * rate), int(u.end * rate)) for u in heard]
        delivered = witness.delivered(feed, [p for pair in bounds for p in pair])
        delivered_starts, delivered_ends = delivered[0::2], delivered[1::2]
        lags = [d - written(b // (chunk // 2) * (chunk // 2) / rate) for d, (b, _) in zip(delivered_starts, bounds)]
        print("server: sample written to the source to delivered to a plain client: " + summary(lags))
        print("server: CPU %.1f %% of one core" % (100 * server_cpu / fed))
        print("listen: last loud frame delivered to final: " + summary(delays(finals, delivered_ends)))
        print("listen: start of speech delivered to partial: " + summary(delays(partials, delivered_starts)))
        print("listen: standard input closed to exit: %.3f s" % (exited - closed))
        words = transcription(DATA + "transcription")
        reference = [w.lower() for u in heard for w in words[u.clip]]

        def words_of(texts):
            return " ".join(texts).lower().split()

        def word_errors(texts):
            errors = distance(reference, words_of(texts))
            return "%.1f %% (%d/%d)" % (100 * errors / len(reference), errors, len(reference))
        live_words = [e["text"] for _, e in events if e["type"] == "final"]
        print("listen: word errors of the finals: " + word_errors(live_words))
        # The same audio as a file: live mode should give file mode's words.
        with wave.open(work + "/call.wav", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(feed)
        as_file = subprocess.run([args.listen, "--file", work + "/call.wav"], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True)
        file_words = [e["text"] for e in map(json.loads, as_file.stdout.splitlines()) if e["type"] == "final"]
        print("listen --file, the same audio: word errors " + word_errors(file_words))
        print("listen: finals against the file's words: %d of %d differ" % (
            distance(words_of(file_words), words_of(live_words)), len(words_of(file_words))))
        print("listen: CPU %.1f %% of one core; resident memory %s; at the end %d MB" % (
            100 * cpu / fed, ", ".join("%d min %d MB" % (t / 60, kib / 1024) for t, kib in samples), peak / 1024))
        if args.compare:
            stock.kill()  # it has no way to be told the input ended
            stock.wait()
            stock_out.join(timeout=5)
            stock_finals = [t for t, line in stock_out.lines if line]
            print("pocketsphinx_continuous: end of the clip's audio to final: " +
                  summary(own_delays(stock_finals, ends, audio_ends)))
            print("pocketsphinx_continuous: word errors: " + word_errors(line for _, line in stock_out.lines))
    finally:
        for p in processes + servers[::-1]:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
