#!/usr/bin/env python3
"""Word error rate of hypotheses against references, and the one text
normalisation every bench tool applies to both before counting.

    bench/wer.py MANIFEST HYPOTHESES

Reads a manifest ("PATH<TAB>REFERENCE" lines) and a file of hypotheses, one
line per manifest line; prints the rate over all words.

The corpus writes its references in lower case, without punctuation, with
numbers spelled the way they are said ("nine thirty", digit strings digit by
digit: "two nine three four zero"). A recognizer may write capitals,
punctuation and digits ("Press 1.", "9:30", "29340", "40th"); `normalize`
brings any text to the references' form:
  - lower case; curly quotes as straight ones;
  - "1,000" as 1000; "$5" as "5 dollars"; "%" as "percent", "&" as "and";
  - h:mm as the hour and the minutes ("9:05" nine oh five, "10:00" ten);
  - a decimal as "three point five";
  - ordinals (1st, 22nd, 40th) as words (first, twenty second, fortieth);
  - a number of up to four digits as a cardinal without "and" (105: one
    hundred five), and a longer one, or one with a leading zero, digit by
    digit (zero for 0), as codes, phone numbers and PINs are said;
  - digits and letters that touch apart ("3D": three d);
  - every other character that is not a letter, a digit or an apostrophe
    inside a word as a space: hyphens and slashes split words
    ("call-forward": call forward), apostrophes inside a word stay ("i'm",
    "o'clock") and at its edges go;
  - a few written forms as the references spell them (mr: mister, okay: ok,
    canceled: cancelled, can not: cannot)."""
import re
import sys

ONES = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
        "seventeen eighteen nineteen").split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
ORDINAL = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth", "nine": "ninth",
           "twelve": "twelfth"}
SPELLING = {"mr": "mister", "mrs": "missus", "dr": "doctor", "okay": "ok", "canceled": "cancelled",
            "canceling": "cancelling", "alright": "all right"}


def cardinal(n):
    """The words of 0 <= n < 10**12, without "and"."""
    if n < 20:
        return ONES[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else " " + ONES[n % 10])
    if n < 1000:
        return ONES[n // 100] + " hundred" + ("" if n % 100 == 0 else " " + cardinal(n % 100))
    for size, name in ((10 ** 9, "billion"), (10 ** 6, "million"), (1000, "thousand")):
        if n >= size:
            return cardinal(n // size) + " " + name + ("" if n % size == 0 else " " + cardinal(n % size))
    raise ValueError(n)


def ordinal(n):
    words = cardinal(n).split()
    last = words[-1]
    if last in ORDINAL:
        words[-1] = ORDINAL[last]
    elif last.endswith("y"):
        words[-1] = last[:-1] + "ieth"
    else:
        words[-1] = last + "th"
    return " ".join(words)


def number(digits):
    """A run of digits as it is said: a cardinal, or digit by digit."""
    if len(digits) > 4 or (len(digits) > 1 and digits[0] == "0"):
        return " ".join(ONES[int(d)] for d in digits)
    return cardinal(int(digits))


def _time(match):
    hour, minutes = int(match.group(1)), match.group(2)
    if minutes == "00":
        return " %s " % cardinal(hour)
    if minutes[0] == "0":
        return " %s oh %s " % (cardinal(hour), ONES[int(minutes[1])])
    return " %s %s " % (cardinal(hour), cardinal(int(minutes)))


def normalize(text):
    text = text.lower().replace("\u2019", "'").replace("\u2018", "'")
    text = re.sub(r"(?<=\d),(?=\d{3}\b)", "", text)
    text = re.sub(r"\$(\d+)", r"\1 dollars", text)
    text = text.replace("%", " percent ").replace("&", " and ")
    text = re.sub(r"\b(\d{1,2}):(\d\d)\b", _time, text)
    text = re.sub(r"\b(\d+)\.(\d+)\b", lambda m: " %s point %s " % (number(m.group(1)),
                                                                     " ".join(ONES[int(d)] for d in m.group(2))), text)
    text = re.sub(r"\b(\d+)(st|nd|rd|th)\b", lambda m: " %s " % ordinal(int(m.group(1))), text)
    text = re.sub(r"(?<=\d)(?=[^\W\d_])|(?<=[^\W\d_])(?=\d)", " ", text)
    text = re.sub(r"\d+", lambda m: " %s " % number(m.group(0)), text)
    text = re.sub(r"[^\w']|_", " ", text)
    words = []
    for word in text.split():
        word = word.strip("'")
        if word:
            words.extend(SPELLING.get(word, word).split())
    return re.sub(r"\bcan not\b", "cannot", " ".join(words))


def distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        diagonal, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (r != h))
    return row[-1]


def main():
    refs = [normalize(line.rstrip("\n").split("\t", 1)[1]).split() for line in open(sys.argv[1])]
    hyps = [normalize(line).split() for line in open(sys.argv[2])]
    errors = sum(distance(r, h) for r, h in zip(refs, hyps))
    words = sum(len(r) for r in refs)
    print("WER %.1f%% (%d/%d)" % (100.0 * errors / max(1, words), errors, words))


if __name__ == "__main__":
    main()
