"""The soak's memory picture: the browser's memory at every run against the
run's number, with the runs that renewed the browser and those before which
its renderer was killed marked, the cap drawn, axes, title and legend. A
PNG by hand: the test machine has no plotting library, so the few glyphs
the picture needs are a 5x7 bitmap font of its own (g, j, p, q and y
reach one row lower).

    python3 soak_plot.py DATA.json OUT.png    redraws a picture from the
                                              data a soak wrote beside it
"""

import json
import struct
import sys
import zlib

GLYPHS = {
    " ": ".....|.....|.....|.....|.....|.....|.....",
    "0": ".###.|#...#|#..##|#.#.#|##..#|#...#|.###.",
    "1": "..#..|.##..|..#..|..#..|..#..|..#..|.###.",
    "2": ".###.|#...#|....#|...#.|..#..|.#...|#####",
    "3": "#####|...#.|..#..|...#.|....#|#...#|.###.",
    "4": "...#.|..##.|.#.#.|#..#.|#####|...#.|...#.",
    "5": "#####|#....|####.|....#|....#|#...#|.###.",
    "6": "..##.|.#...|#....|####.|#...#|#...#|.###.",
    "7": "#####|....#|...#.|..#..|.#...|.#...|.#...",
    "8": ".###.|#...#|#...#|.###.|#...#|#...#|.###.",
    "9": ".###.|#...#|#...#|.####|....#|...#.|.##..",
    "a": ".....|.....|.###.|....#|.####|#...#|.####",
    "b": "#....|#....|#.##.|##..#|#...#|#...#|####.",
    "c": ".....|.....|.###.|#....|#....|#...#|.###.",
    "d": "....#|....#|.##.#|#..##|#...#|#...#|.####",
    "e": ".....|.....|.###.|#...#|#####|#....|.###.",
    "f": "..##.|.#..#|.#...|###..|.#...|.#...|.#...",
    "g": ".....|.....|.####|#...#|#...#|.####|....#|.###.",
    "h": "#....|#....|#.##.|##..#|#...#|#...#|#...#",
    "i": "..#..|.....|.##..|..#..|..#..|..#..|.###.",
    "j": "...#.|.....|..##.|...#.|...#.|...#.|#..#.|.##..",
    "k": "#....|#....|#..#.|#.#..|##...|#.#..|#..#.",
    "l": ".##..|..#..|..#..|..#..|..#..|..#..|.###.",
    "m": ".....|.....|##.#.|#.#.#|#.#.#|#...#|#...#",
    "n": ".....|.....|#.##.|##..#|#...#|#...#|#...#",
    "o": ".....|.....|.###.|#...#|#...#|#...#|.###.",
    "p": ".....|.....|####.|#...#|#...#|####.|#....|#....",
    "q": ".....|.....|.####|#...#|#...#|.####|....#|....#",
    "r": ".....|.....|#.##.|##..#|#....|#....|#....",
    "s": ".....|.....|.###.|#....|.###.|....#|####.",
    "t": ".#...|.#...|###..|.#...|.#...|.#..#|..##.",
    "u": ".....|.....|#...#|#...#|#...#|#..##|.##.#",
    "v": ".....|.....|#...#|#...#|#...#|.#.#.|..#..",
    "w": ".....|.....|#...#|#...#|#.#.#|#.#.#|.#.#.",
    "x": ".....|.....|#...#|.#.#.|..#..|.#.#.|#...#",
    "y": ".....|.....|#...#|#...#|#...#|.####|....#|.###.",
    "z": ".....|.....|#####|...#.|..#..|.#...|#####",
    "B": "####.|#...#|#...#|####.|#...#|#...#|####.",
    "M": "#...#|##.##|#.#.#|#.#.#|#...#|#...#|#...#",
    "P": "####.|#...#|#...#|####.|#....|#....|#....",
    "S": ".####|#....|#....|.###.|....#|....#|####.",
    "(": "...#.|..#..|.#...|.#...|.#...|..#..|...#.",
    ")": ".#...|..#..|...#.|...#.|...#.|..#..|.#...",
    ",": ".....|.....|.....|.....|.##..|..#..|.#...",
    ".": ".....|.....|.....|.....|.....|.##..|.##..",
    ":": ".....|.##..|.##..|.....|.##..|.##..|.....",
    "-": ".....|.....|.....|#####|.....|.....|.....",
    "'": "..#..|..#..|.#...|.....|.....|.....|.....",
}

WHITE, BLACK, GREY = (255, 255, 255), (0, 0, 0), (210, 210, 210)
MEMORY, RENEWAL, KILL, CAP = (20, 60, 200), (230, 120, 0), (150, 0, 150), (200, 0, 0)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[WHITE] * width for _ in range(height)]

    def dot(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def box(self, x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.dot(x, y, colour)

    def line(self, a, b, colour, dash=0):
        steps = max(abs(b[0] - a[0]), abs(b[1] - a[1]), 1)
        for i in range(steps + 1):
            if dash and (i // dash) % 2:
                continue
            self.dot(a[0] + (b[0] - a[0]) * i // steps, a[1] + (b[1] - a[1]) * i // steps, colour)

    def text(self, x, y, text, colour=BLACK, scale=2):
        """Draws `text` with its top left corner at (x, y)."""
        for k, ch in enumerate(text):
            for row, bits in enumerate(GLYPHS[ch].split("|")):
                for col, bit in enumerate(bits):
                    if bit == "#":
                        gx, gy = x + (k * 6 + col) * scale, y + row * scale
                        self.box(gx, gy, gx + scale - 1, gy + scale - 1, colour)

    @staticmethod
    def text_width(text, scale=2):
        return (len(text) * 6 - 1) * scale

    def png(self):
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.pixels)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_plot(path, figures, renewals, kills, cap_mb=None, width=1000, height=520):
    """`figures`: (run, MB) of every run whose browser could be measured;
    `renewals`: runs that launched the browser anew; `kills`: runs before
    which the renderer was killed; `cap_mb`: the memory cap, drawn when given."""
    c = Canvas(width, height)
    left, right, top, bottom = 80, width - 30, 60, height - 130
    runs = max([n for n, _ in figures] + list(renewals) + list(kills) + [1])
    highest = max([mb for _, mb in figures] + [cap_mb or 0, 1])
    y_max = (int(highest * 1.05) // 100 + 1) * 100
    x_step = 50 if runs > 100 else 10

    def at(run, mb):
        return (left + int((right - left) * run / runs), bottom - int((bottom - top) * mb / y_max))

    title = "Browser memory at each run of the soak (PSS of all its processes)"
    c.text((width - c.text_width(title)) // 2, 16, title)

    for mb in range(0, y_max + 1, 100):
        _, y = at(0, mb)
        if mb:
            c.line((left + 1, y), (right, y), GREY, dash=3)
        c.line((left - 5, y), (left, y), BLACK)
        label = str(mb)
        c.text(left - 10 - c.text_width(label), y - 7, label)
    c.text(left - 10 - c.text_width("MB"), top - 34, "MB")
    for run in range(0, runs + 1, x_step):
        x, _ = at(run, 0)
        c.line((x, bottom), (x, bottom + 5), BLACK)
        label = str(run)
        c.text(x - c.text_width(label) // 2, bottom + 10, label)
    axis = "run number"
    c.text(left + (right - left - c.text_width(axis)) // 2, bottom + 34, axis)

    for run in renewals:
        x, _ = at(run, 0)
        c.line((x, top), (x, bottom - 1), RENEWAL)
    for run in kills:
        x, _ = at(run, 0)
        for dx in (0, 1):
            c.line((x + dx, top), (x + dx, bottom - 1), KILL, dash=4)
    if cap_mb:
        _, y = at(0, cap_mb)
        c.line((left + 1, y), (right, y), CAP, dash=6)

    previous = None
    for run, mb in figures:
        point = at(run, mb)
        if previous:
            c.line(previous, point, MEMORY)
        c.box(point[0] - 1, point[1] - 1, point[0] + 1, point[1] + 1, MEMORY)
        previous = point
    c.line((left, top), (left, bottom), BLACK)
    c.line((left, bottom), (right, bottom), BLACK)

    legend = [(MEMORY, "solid", "memory at the run's start (MB)"),
              (RENEWAL, "solid", "browser renewed: above the cap"),
              (KILL, "dashed", "renderer killed before the run")]
    if cap_mb:
        legend.append((CAP, "dashed", "cap: %d MB" % cap_mb))
    # Two entries a row, in two columns.
    for k, (colour, style, label) in enumerate(legend):
        x, y = left + (k % 2) * (right - left) // 2, height - 56 + (k // 2) * 26
        for dy in (7, 8):
            c.line((x, y + dy), (x + 30, y + dy), colour, dash=4 if style == "dashed" else 0)
        c.text(x + 40, y, label)

    with open(path, "wb") as f:
        f.write(c.png())


def write_data(path, figures, renewals, kills, cap_mb):
    """What the picture is drawn from, for a later redraw."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"cap_mb": cap_mb, "renewals": renewals, "kills": kills, "figures": figures}, f)
        f.write("\n")


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        data = json.load(f)
    figures = [(n, mb) for n, mb in data["figures"] if mb is not None]
    write_plot(argv[2], figures, data["renewals"], data["kills"], data.get("cap_mb"))


if __name__ == "__main__":
    main(sys.argv)
