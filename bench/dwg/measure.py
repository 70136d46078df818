"""Timing, memory and lit-pixel F1 of DWG drawings drawn by `kestrune thumbnail`.

    measure.py KESTRUNE ROUNDS DWG...

Every round runs each drawing once (the order rotating), after one warm-up
round; CPU time and peak memory come from wait4's resource usage. Standard
library only (PNGs decoded here).
"""
import os
import statistics
import struct
import sys
import tempfile
import zlib


def run(cmd):
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def png_pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, palette = 8, b"", 0, None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 3, 6) and body[12] == 0, (depth, ctype)
            channels = {2: 3, 3: 1, 6: 4}[ctype]
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body) - 2, 3)]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        if palette is not None:
            rows.append([palette[line[x]] if line[x] < len(palette) else (0, 0, 0) for x in range(width)])
        else:
            rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return rows


def lit_mask(rows):
    # Lit: far from the background, the commonest colour of the border.
    h, w = len(rows), len(rows[0])
    border = [rows[0][x] for x in range(w)] + [rows[h - 1][x] for x in range(w)]
    border += [rows[y][0] for y in range(h)] + [rows[y][w - 1] for y in range(h)]
    bg = max(set(border), key=border.count)
    return [[max(abs(p[i] - bg[i]) for i in range(3)) > 48 for p in row] for row in rows]


def fitted(mask, n=96):
    pts = [(x, y) for y, row in enumerate(mask) for x, v in enumerate(row) if v]
    if not pts:
        return None
    x0, x1 = min(p[0] for p in pts), max(p[0] for p in pts)
    y0, y1 = min(p[1] for p in pts), max(p[1] for p in pts)
    cells = set()
    for x, y in pts:
        cells.add((min(n - 1, (x - x0) * n // (x1 - x0 + 1)), min(n - 1, (y - y0) * n // (y1 - y0 + 1))))
    return cells


def f1(a, b):
    if not a or not b:
        return 0.0
    near = lambda c, s: any((c[0] + dx, c[1] + dy) in s for dx in (-1, 0, 1) for dy in (-1, 0, 1))
    precision = sum(near(c, b) for c in a) / len(a)
    recall = sum(near(c, a) for c in b) / len(b)
    return 0.0 if precision + recall == 0 else 2 * precision * recall / (precision + recall)


def main():
    kestrune, rounds, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    scratch = tempfile.mkdtemp(prefix="kestrune-dwg-bench-")
    out = os.path.join(scratch, "out.png")
    cpu = {f: [] for f in files}
    rss = {f: [] for f in files}
    ok = {}
    for r in range(rounds + 1):
        order = files[r % len(files):] + files[:r % len(files)]
        for f in order:
            code, t, m = run([kestrune, "thumbnail", "-s", "256", "--geometry", f, out])
            ok[f] = code == 0
            if r:
                cpu[f].append(t)
                rss[f].append(m)
    base = min(statistics.median(rss[f]) for f in files)
    print(f"{rounds} rounds; extra memory beyond the least of all ({base / 2**20:.1f} MiB)")
    print(f"{'drawing':28} {'bytes':>9} {'CPU ms':>7} {'extra MiB':>9} {'x size':>6} {'F1':>6}")
    for f in files:
        size = os.path.getsize(f)
        extra = statistics.median(rss[f]) - base
        score = "-"
        stored, drawn = os.path.join(scratch, "s.png"), os.path.join(scratch, "d.png")
        if ok[f] and run([kestrune, "thumbnail", "-s", "256", f, stored])[0] == 0 \
                and run([kestrune, "thumbnail", "-s", "256", "--geometry", f, drawn])[0] == 0:
            a, b = fitted(lit_mask(png_pixels(stored))), fitted(lit_mask(png_pixels(drawn)))
            if open(stored, "rb").read() != open(drawn, "rb").read():
                score = f"{f1(a, b):.3f}"
            else:
                score = "(same)"  # no stored picture, or none drawn and the stored one came back
        name = os.path.basename(f)
        status = "" if ok[f] else "  (not drawn)"
        print(f"{name:28} {size:9d} {statistics.median(cpu[f]) * 1000:7.1f} {extra / 2**20:9.1f} "
              f"{extra / size:6.2f} {score:>6}{status}")
    for p in (out, os.path.join(scratch, "s.png"), os.path.join(scratch, "d.png")):
        if os.path.exists(p):
            os.remove(p)
    os.rmdir(scratch)


if __name__ == "__main__":
    main()
