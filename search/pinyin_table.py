#!/usr/bin/env python3
"""Builds the pinyin readings table of the name search from the Unicode Han
database (Unihan_Readings.txt, plain, .bz2 or inside Unihan.zip).

    pinyin_table.py UNIHAN OUT.inc

Readings come from kMandarin, kHanyuPinyin, kTGHZ2013 and kXHC1983; tones are
dropped and ü is spelled v, as typed on a keyboard (lüe and nüe also as lue and
nue). The output is C++ to be
included by search/pinyin.cpp: constant arrays only, so the table lives in
read-only data and costs nothing at start-up.
"""

import bz2
import io
import re
import sys
import unicodedata
import zipfile

FIELDS = {"kMandarin", "kHanyuPinyin", "kTGHZ2013", "kXHC1983"}
# Code points looked up by direct index: extension A up to the end of the
# basic block. The rest (compatibility ideographs, the supplementary planes)
# are found by binary search.
DIRECT_FIRST = 0x3400
DIRECT_LAST = 0x9FFF
SYLLABLE_WIDTH = 8  # the longest syllable ("zhuang") and its NUL fit


def open_readings(path):
    if path.endswith(".zip"):
        archive = zipfile.ZipFile(path)
        return io.TextIOWrapper(archive.open("Unihan_Readings.txt"), encoding="utf-8")
    if path.endswith(".bz2"):
        return bz2.open(path, "rt", encoding="utf-8")
    return open(path, encoding="utf-8")


def toneless(reading):
    """zhòng -> zhong, lǜ -> lv, ê̄ -> e; None when it is no plain syllable."""
    out = []
    for ch in unicodedata.normalize("NFD", reading.strip().lower()):
        if ch == "\u0308":  # the diaeresis of ü
            if not out or out[-1] != "u":
                return None
            out[-1] = "v"
        elif unicodedata.combining(ch):
            continue  # tone marks, the circumflex of ê
        else:
            out.append(ch)
    syllable = "".join(out)
    return syllable if re.fullmatch(r"[a-z]{1,%d}" % (SYLLABLE_WIDTH - 1), syllable) else None


def readings_of(field, value):
    # kMandarin: "zhōng"; the others: "10028.100:zhōng,zhòng" or
    # "047.150:chóng 481.090:zhòng", sometimes with several locations.
    for token in value.split():
        text = token.rsplit(":", 1)[-1] if field != "kMandarin" else token
        for reading in text.split(","):
            if reading:
                yield reading


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: pinyin_table.py UNIHAN OUT.inc")
    source, target = sys.argv[1], sys.argv[2]
    version = None
    readings = {}  # code point -> set of syllables
    rejected = set()
    with open_readings(source) as lines:
        for line in lines:
            if line.startswith("#"):
                m = re.match(r"#\s*Unicode version:\s*(\S+)", line)
                if m:
                    version = m.group(1)
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3 or parts[1] not in FIELDS:
                continue
            code = int(parts[0][2:], 16)
            for reading in readings_of(parts[1], parts[2]):
                syllable = toneless(reading)
                if syllable is None:
                    rejected.add(reading)
                else:
                    found = readings.setdefault(code, set())
                    found.add(syllable)
                    # Input methods take lue and nue for lüe and nüe too,
                    # which no other syllable spells.
                    if syllable in ("lve", "nve"):
                        found.add(syllable.replace("v", "u"))
    if not readings:
        sys.exit("pinyin_table.py: no readings found in " + source)
    if version is None:
        sys.exit("pinyin_table.py: no 'Unicode version' line in " + source)

    syllables = sorted({s for found in readings.values() for s in found})
    if len(syllables) >= 0xFFFF:
        sys.exit("pinyin_table.py: too many syllables")
    syllable_id = {s: i for i, s in enumerate(syllables)}

    # Many characters share their readings: each distinct set is kept once.
    set_id = {}
    pool = []
    set_start = [0]

    def id_of(found):
        key = tuple(sorted(syllable_id[s] for s in found))
        if key not in set_id:
            set_id[key] = len(set_start)  # 0 stands for "no readings"
            pool.extend(key)
            set_start.append(len(pool))
        return set_id[key]

    direct = [0] * (DIRECT_LAST - DIRECT_FIRST + 1)
    others = []
    for code in sorted(readings):
        sid = id_of(readings[code])
        if DIRECT_FIRST <= code <= DIRECT_LAST:
            direct[code - DIRECT_FIRST] = sid
        elif 0xF900 <= code <= 0xFAFF or code >= 0x20000:
            others.append((code, sid))
        else:
            # search/pinyin.cpp looks elsewhere only in these two ranges.
            sys.exit("pinyin_table.py: U+%04X lies outside the ranges looked up" % code)
    if len(set_start) > 0xFFFF or len(pool) > 0xFFFF:
        sys.exit("pinyin_table.py: the table outgrew 16-bit indices")

    def rows(values, per_line=16):
        values = list(values)
        return "\n".join(
            "    " + ", ".join(str(v) for v in values[i:i + per_line]) + ","
            for i in range(0, len(values), per_line))

    out = io.StringIO()
    out.write("// Generated by search/pinyin_table.py from Unihan_Readings.txt,\n")
    out.write("// Unicode version %s. Do not edit.\n" % version)
    out.write("// %d characters, %d syllables, %d distinct reading sets.\n"
              % (len(readings), len(syllables), len(set_start) - 1))
    if rejected:
        out.write("// Readings left out (no plain syllable): %s\n"
                  % " ".join(sorted(rejected)))
    out.write("\nconstexpr char kUnicodeVersion[] = \"%s\";\n" % version)
    out.write("constexpr char32_t kDirectFirst = 0x%X;\n" % DIRECT_FIRST)
    out.write("constexpr char32_t kDirectLast = 0x%X;\n" % DIRECT_LAST)
    out.write("\nconstexpr char kSyllables[%d][%d] = {\n" % (len(syllables), SYLLABLE_WIDTH))
    for i in range(0, len(syllables), 10):
        out.write("    " + " ".join('"%s",' % s for s in syllables[i:i + 10]) + "\n")
    out.write("};\n")
    out.write("\n// Reading set k is kSetPool[kSetStart[k - 1] .. kSetStart[k]).\n")
    out.write("constexpr std::uint16_t kSetStart[%d] = {\n%s\n};\n" % (len(set_start), rows(set_start)))
    out.write("constexpr std::uint16_t kSetPool[%d] = {\n%s\n};\n" % (len(pool), rows(pool)))
    out.write("\n// The reading set of each code point from kDirectFirst on; 0: none.\n")
    out.write("constexpr std::uint16_t kDirect[%d] = {\n%s\n};\n" % (len(direct), rows(direct)))
    out.write("\n// The other code points with readings, ascending, and their sets.\n")
    out.write("constexpr char32_t kOtherCode[%d] = {\n%s\n};\n"
              % (len(others), rows((c for c, _ in others), 10)))
    out.write("constexpr std::uint16_t kOtherSet[%d] = {\n%s\n};\n"
              % (len(others), rows(s for _, s in others)))
    text = out.getvalue()
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the time stamp, nothing rebuilds
    except OSError:
        pass
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
