#!/usr/bin/env python3
"""A host for `listen`, as a desktop application would write one.

It starts the listener, reads its events line by line, shows the words of the
utterance in progress in place (each partial replaces the last) and appends
each final with its time, and stops the listener by closing its standard
input: when the user presses Enter (or Ctrl-D), or after --seconds. With
--file the listener ends by itself once it has read the whole file.

    host.py                      # the microphone, until Enter
    host.py --seconds 30         # the microphone, for 30 seconds
    host.py --file meeting.flac  # a recording
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading


def show_partial(text, out):
    # Replaced in place on a terminal; elsewhere each partial is a line of its own.
    if out.isatty():
        out.write("\r\033[K... " + text)
    else:
        out.write("... " + text + "\n")
    out.flush()


def show_final(text, at, out):
    if out.isatty():
        out.write("\r\033[K")
    minutes, seconds = divmod(at, 60)
    out.write(f"[{int(minutes):02d}:{seconds:05.2f}] {text}\n")
    out.flush()


def main():
    parser = argparse.ArgumentParser(description="Show what listen hears.")
    parser.add_argument("--listen", default=shutil.which("listen") or "listen",
                        help="the listener to run (default: listen on the PATH)")
    parser.add_argument("--file", help="transcribe this audio file instead of the microphone")
    parser.add_argument("--seconds", type=float, help="stop listening after this many seconds")
    args = parser.parse_args()

    command = [args.listen] + (["--file", args.file] if args.file else [])
    # A session of its own: Ctrl-C in the terminal reaches the host, which
    # then stops the listener the proper way, keeping its last words.
    listener = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, encoding="utf-8",
                                start_new_session=True)

    stopped = threading.Event()

    def stop():
        # Closing the listener's standard input is how a host stops it; it
        # then finishes the words already heard and exits.
        if not stopped.is_set():
            stopped.set()
            try:
                listener.stdin.close()
            except OSError:
                pass

    if args.seconds is not None:
        timer = threading.Timer(args.seconds, stop)
        timer.daemon = True
        timer.start()
    elif not args.file:
        def wait_for_enter():
            sys.stdin.readline()
            stop()
        threading.Thread(target=wait_for_enter, daemon=True).start()

    status = 0
    try:
        for line in listener.stdout:
            event = json.loads(line)
            kind = event["type"]
            if kind == "status":
                print(event["text"] + "...", file=sys.stderr)
            elif kind == "ready":
                print("Listening." if not args.file else "Reading " + args.file + ".", file=sys.stderr)
            elif kind == "partial":
                show_partial(event["text"], sys.stdout)
            elif kind == "final":
                show_final(event["text"], event["at"], sys.stdout)
            elif kind == "error":
                print("listen: " + event["message"], file=sys.stderr)
    except KeyboardInterrupt:
        stop()
        for line in listener.stdout:  # the words heard before the stop
            event = json.loads(line)
            if event["type"] == "final":
                show_final(event["text"], event["at"], sys.stdout)
    finally:
        stop()
        status = listener.wait()
    return status


if __name__ == "__main__":
    sys.exit(main())
