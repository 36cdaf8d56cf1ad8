#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The pictures, judged in a real browser: `vardek flame` and `vardek run
--timeline` make their pages from real runs, headless Chromium loads each,
its DOM (after the page's script ran) gives the hover texts, and its
screenshot must show the drawing where the page puts it.

    pictures.py VARDEK BIN_DIR CHROMIUM SCREENSHOT_DIR [flame|timeline]
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

VARDEK, BIN, CHROMIUM, SHOTS = sys.argv[1:5]
ONLY = sys.argv[5] if len(sys.argv) > 5 else None
BACKGROUND = (0xF8, 0xF8, 0xF4)  # the flame graph's
WIDTH = 1200


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class Browser:
    """Headless Chromium with a profile of its own, nothing fetched."""

    def __init__(self, scratch):
        self.profile = os.path.join(scratch, "chromium-profile")

    def command(self, *extra):
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + self.profile, "--hide-scrollbars"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        return [CHROMIUM] + flags + list(extra)

    def run(self, *extra):
        result = subprocess.run(self.command(*extra), capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("chromium failed: " + result.stderr[-2000:])
        return result.stdout

    def dom(self, url):
        return self.run("--dump-dom", url)

    def screenshot(self, url, path, height):
        self.run("--window-size=%d,%d" % (WIDTH, height), "--screenshot=" + path, url)
        return read_png(path)


def titles(dom):
    texts = re.findall(r"<title>([^<]*)</title>", dom)
    return [t.replace("&gt;", ">").replace("&lt;", "<").replace("&quot;", '"').replace("&amp;", "&")
            for t in texts]


def instructions_in(title):
    m = re.search(r": ([0-9,]+) instructions, ([0-9.]+)%$", title)
    assert m, title
    return int(m.group(1).replace(",", "")), float(m.group(2))


def coloured(pixel, background, tolerance=12):
    return any(abs(a - b) > tolerance for a, b in zip(pixel, background))


class Pictures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vardek-pictures-")
        cls.browser = Browser(cls.scratch)
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def vardek(self, *args, status=0, cwd=None):
        result = subprocess.run([VARDEK] + list(args), capture_output=True, text=True,
                                cwd=cwd or self.scratch, timeout=120)
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    def test_flame_graph_shows_each_path_to_a_leaf_and_zooms(self):
        if ONLY not in (None, "flame"):
            self.skipTest("only " + ONLY)
        # The leaf's callers, as a child of a parent: two towers.
        self.vardek("run", "--root", BIN, "--profile", "prof", os.path.join(BIN, "debugging_parent"),
                    "profile_callers")
        svg = os.path.join(self.scratch, "flame.svg")
        self.vardek("flame", "prof.1", "prof.2", "-o", svg)
        with open(svg) as f:
            text = f.read()
        self.assertNotIn("http://www.w3.org/1999/xlink", text)
        self.assertNotRegex(text, r"(src|href)=\"(https?:)?//")  # nothing fetched

        frames = titles(self.browser.dom("file://" + svg))
        towers = [t for t in frames if t.startswith("pid ")]
        self.assertEqual([t.split(":")[0] for t in towers],
                         ["pid 1 (debugging_parent)", "pid 2 (profile_callers)"], towers)
        leaves = [t for t in frames if t.startswith("(anonymous namespace)::leaf(unsigned int) in ")]
        self.assertEqual(len(leaves), 2, frames)
        for leaf in leaves:
            self.assertIn("tests/programs/profile/callers.cc: ", leaf)
        # Frames come in the drawing order, each caller before what it calls.
        often = next(i for i, t in enumerate(frames) if "::often(" in t)
        seldom = next(i for i, t in enumerate(frames) if "::seldom(" in t)
        under_often = next(t for t in frames[often:] if "::leaf(" in t)
        under_seldom = next(t for t in frames[seldom:] if "::leaf(" in t)
        (a, share_a), (b, share_b) = instructions_in(under_often), instructions_in(under_seldom)
        self.assertEqual(a, 2 * b, (under_often, under_seldom))
        self.assertAlmostEqual(share_a, 2 * share_b, delta=0.011)
        total = sum(instructions_in(t)[0] for t in towers)
        self.assertAlmostEqual(sum(instructions_in(t)[1] for t in towers), 100.0, delta=0.011)
        self.assertIn("Flame graph: {:,} instructions in 2 processes".format(total), text)

        # The whole graph: frames from the top row down, across the width.
        width, height, rows = self.browser.screenshot("file://" + svg,
                                                      os.path.join(SHOTS, "flame.png"), 260)
        self.assertEqual(width, WIDTH)
        tower_row = rows[44 + 8]  # the first row of frames
        self.assertGreater(sum(coloured(p, BACKGROUND) for p in tower_row), WIDTH * 0.9)
        self.assertTrue(all(not coloured(p, BACKGROUND) for p in rows[height - 3][:WIDTH // 2]))

        # Zoomed into the second tower (the page's fragment names the frame,
        # as a click sets it): its row spans the whole width, its children
        # below it, the first tower gone.
        frame_id = re.search(r'<g class="frame" id="(f[0-9]+)"[^>]*data-d="0" data-name="pid 2 ',
                             text).group(1)
        _, _, zoomed = self.browser.screenshot("file://" + svg + "#" + frame_id,
                                               os.path.join(SHOTS, "flame-zoomed.png"), 260)
        self.assertGreater(sum(coloured(p, BACKGROUND) for p in zoomed[44 + 8]), WIDTH * 0.95)
        dom = self.browser.dom("file://" + svg + "#" + frame_id)
        root = re.search(r'<g class="frame" id="%s"[^>]*>.*?<rect x="([0-9.]+)" [^>]*width="([0-9.]+)"'
                         % frame_id, dom)
        self.assertEqual((float(root.group(1)), round(float(root.group(2)))), (10.0, 1180))
        first_tower = re.search(r'<g class="frame" id="f0"[^>]*>', dom).group(0)
        self.assertIn("display: none", first_tower)
        # "Reset zoom" shows only while zoomed.
        self.assertTrue(any(coloured(p, BACKGROUND) for p in zoomed[15][10:80]))
        self.assertFalse(any(coloured(p, BACKGROUND) for p in rows[15][10:80]))

    def test_timeline_shows_lanes_traps_exec_wait_and_ends(self):
        if ONLY not in (None, "timeline"):
            self.skipTest("only " + ONLY)
        page = os.path.join(self.scratch, "timeline.html")
        # From the programs' directory: the page's heading is the command line.
        self.vardek("run", "--timeline", page, "./debugging_parent", "debugging_nullcopy", status=1,
                    cwd=BIN)
        with open(page) as f:
            text = f.read()
        self.assertNotRegex(text, r"(src|href)=\"(https?:)?//")

        hovers = titles(self.browser.dom("file://" + page))
        self.assertIn("pid 1 (debugging_parent)", hovers)
        self.assertIn("pid 2 (debugging_nullcopy), child of 1", hovers)
        # A mark is one trap, or those a few pixels apart counted by call.
        marks = "\n".join(t for t in hovers if "\nat " in t or " traps, " in t)
        self.assertIn('exec("debugging_nullcopy") = 2', marks)
        self.assertIn("wait(2) = 1", marks)
        self.assertIn("exit(1)", marks)
        self.assertIn('write(1, "User process ABORT at ', marks)
        self.assertRegex(marks, r"[0-9]+ traps, [0-9,]+ instructions to [0-9,]+ instructions:\n"
                                r"  write \u00d7 [0-9]+\n")
        self.assertIn("wait(2) ...", hovers)  # the parent's wait, drawn until it is answered
        ends = [t for t in hovers if re.match(r"pid [12]: exit 1\n", t)]
        self.assertEqual(len(ends), 2, hovers)
        self.assertTrue(any(t.startswith("exec: pid 1 \u2192 pid 2 at ") for t in hovers), hovers)
        self.assertTrue(any(t.startswith("wait: pid 2 \u2192 pid 1 at ") for t in hovers), hovers)

        # In wall time (the page's fragment sets the view as its switch and
        # zoom do): the axis in seconds, each mark's hover at its seconds.
        ended = float(re.search(r'"lanes":\[\[1,0,"debugging_parent",[0-9]+,[0-9.]+,[0-9]+,([0-9.]+)',
                                text).group(1))
        timed = self.browser.dom("file://%s#s=0-%f" % (page, ended * 1.1))
        self.assertRegex(timed, r'<button id="by-time" class="on">')
        self.assertRegex(timed, r'<text [^>]*>[0-9.]+ ms</text>')
        answered = [t for t in titles(timed) if "wait(2) = 1" in t]
        self.assertTrue(answered and all(re.search(r"\bat [0-9.]+ ms\b| [0-9.]+ ms to ", t)
                                         for t in answered), answered)

        width, height, rows = self.browser.screenshot("file://" + page,
                                                      os.path.join(SHOTS, "timeline.png"), 180)
        # Each lane holds the running bar or the waiting bar across most of
        # the plot (the labels take the first 190 pixels).
        lane_rows = [y for y in range(height) if sum(
            1 for p in rows[y][200:WIDTH - 100] if p in ((0x8F, 0xB3, 0xE0), (0xC9, 0xD8, 0xB6))
        ) > (WIDTH - 300) * 0.8]
        self.assertTrue(lane_rows, "no lane drawn")
        running = [y for y in lane_rows if (0x8F, 0xB3, 0xE0) in rows[y][200:WIDTH - 100]]
        waiting = [y for y in lane_rows if (0xC9, 0xD8, 0xB6) in rows[y][200:WIDTH - 100]]
        self.assertTrue(running and waiting)
        self.assertLess(min(waiting), min(running))  # the parent's lane is above the child's
        # The traps' marks lie on the child's running bar.
        self.assertTrue(any((0xE0, 0x8A, 0x2C) in rows[y] for y in running))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
