#!/usr/bin/env python3
"""Reference figures for the Whisper network, from CTranslate2 in float32.

For a 16 kHz mono 16-bit wav: the log-mel window as faster-whisper makes it (its frames, then zeros up to
3000), the encoder output, and a greedy decode from the start-of-transcript token (followed by English and
transcribe for a multilingual model; timestamps on, the model's own suppression lists), with its score and
no-speech probability. Prints one JSON object; optionally writes the window and the encoder output as raw
little-endian float32 files, for a closer comparison with the C++ network.

Run with the bench venv: bench/.venv/bin/python bench/whisper_reference.py .models/whisper-tiny.en clip.wav
"""

import argparse
import json
import os
import sys
import wave

import numpy as np

import ctranslate2
from faster_whisper.feature_extractor import FeatureExtractor

WINDOW_FRAMES = 3000

# Encoder output values reported as (position, channel): spread over the speech, the silence after it
# and both ends of the window.
SAMPLE_POINTS = [(0, 0), (0, 383), (10, 7), (50, 100), (100, 200), (150, 300), (149, 42), (300, 5),
                 (200, 150), (249, 17), (700, 250), (1499, 0), (1499, 383)]


def read_wav(path):
    with wave.open(path, "rb") as clip:
        if clip.getnchannels() != 1 or clip.getsampwidth() != 2 or clip.getframerate() != 16000:
            sys.exit(f"{path}: expected 16 kHz mono 16-bit audio")
        samples = np.frombuffer(clip.readframes(clip.getnframes()), dtype="<i2")
    return samples.astype(np.float32) / 32768.0


def read_vocabulary(folder):
    # Older conversions write one token a line, newer ones a JSON list.
    if os.path.exists(f"{folder}/vocabulary.json"):
        with open(f"{folder}/vocabulary.json", encoding="utf-8") as vocabulary:
            return json.load(vocabulary)
    with open(f"{folder}/vocabulary.txt", encoding="utf-8") as vocabulary:
        return vocabulary.read().split("\n")


def mel_window(samples, mels):
    # As faster-whisper's transcribe: the spectrogram without its last frame, zero-padded to a window.
    features = FeatureExtractor(feature_size=mels)(samples)[:, :-1]
    frames = min(features.shape[1], WINDOW_FRAMES)
    window = np.zeros((mels, WINDOW_FRAMES), dtype=np.float32)
    window[:, :frames] = features[:, :frames]
    return window, frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", help="a CTranslate2 Whisper model folder")
    parser.add_argument("wav", help="16 kHz mono 16-bit wav")
    parser.add_argument("--positions", type=int, default=1500,
                        help="encoder positions (the window is cut to twice as many frames)")
    parser.add_argument("--features", help="write the mel window (mels x 3000 float32) here")
    parser.add_argument("--encoder", help="write the encoder output (positions x state float32) here")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    model = ctranslate2.models.Whisper(args.model, device="cpu", compute_type="float32",
                                       intra_threads=args.threads)
    window, frames = mel_window(read_wav(args.wav), model.n_mels)
    if args.features:
        window.tofile(args.features)

    cut = np.ascontiguousarray(window[None, :, : 2 * args.positions])
    encoded = np.array(model.encode(ctranslate2.StorageView.from_array(cut), to_cpu=True))[0]
    if args.encoder:
        encoded.astype(np.float32).tofile(args.encoder)

    ids = {token: i for i, token in enumerate(read_vocabulary(args.model))}
    prompt = [ids["<|startoftranscript|>"]]
    if model.is_multilingual:
        prompt += [ids["<|en|>"], ids["<|transcribe|>"]]
    result = model.generate(ctranslate2.StorageView.from_array(np.ascontiguousarray(window[None])), [prompt],
                            beam_size=1, return_scores=True, return_no_speech_prob=True)[0]

    samples = [[p, c, float(encoded[p, c])] for p, c in SAMPLE_POINTS
               if p < encoded.shape[0] and c < encoded.shape[1]]
    print(json.dumps({
        "frames": frames,
        "encoder_shape": list(encoded.shape),
        "encoder_samples": samples,
        "encoder_abs_max": float(np.abs(encoded).max()),
        "prompt": prompt,
        "tokens": result.sequences_ids[0],
        "text": "".join(result.sequences[0]),
        "score": result.scores[0],
        "no_speech_prob": result.no_speech_prob,
    }, indent=1))


if __name__ == "__main__":
    main()
