#!/usr/bin/python3
"""orvand-scan's whole run (scan and encode) against vips and Pillow encoding the same pixels.

For each case (an A4 page, 210 x 297 mm, at 600 dpi: colour to PNG, TIFF
deflate, JPEG and PDF; grey to PNG and TIFF; line art to PNG, TIFF G4 and PDF
G4) the script first scans the page to PNM once, then, in the same run and
`--repeat` times each:
  - orvand-scan scans and encodes the page into the format (the whole run);
  - `vips` encodes the scanned pixels (from vips's own mmap-ed format, so the
    load costs next to nothing) to the same format at the same level;
  - Pillow encodes them (only the save is timed; the load is not).
It prints the minimum wall time and the minimum CPU time of each, the file
sizes, and the ratios orvand-scan / vips. With --against-pnm the same scan
written as raw PNM is timed alongside, and the ratios to it show what the
encoding adds to the scan.

Goals, by the wall times: where the encoder is the work (colour PNG, colour
and grey TIFF deflate) the whole run takes at most half of vips's encode
alone, with the file at most 5% larger; where the scan is the work (JPEG,
line art to PNG, G4 and PDF) the whole run takes at most 10% more than the
same scan to raw PNM (that ratio needs --against-pnm). `--rounds N` runs the
whole comparison N times and ends with each ratio's minimum and spread over
the rounds, and whether it met its goal in every round.

The machine is shared: the load average is printed before and after, and the
minimum over the repeats is taken so that other work tilts the figures less.

Usage: compare_encoders.py [path/to/orvand-scan] [--repeat N] [--rounds N] [--only CASE...] [--against-pnm]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

A4 = ["-l", "0", "-t", "0", "-x", "210", "-y", "297"]
LEVEL = 6  # orvand-scan's default PNG and deflate level, given to every encoder
VIPS_GOAL = 0.5  # whole run / vips's encode, wall
PNM_GOAL = 1.10  # whole run / the same scan to raw PNM, wall
SIZE_GOAL = 1.05  # file / vips's file
# The cases each goal applies to.
VIPS_GOAL_CASES = {"colour-png", "colour-tiff-deflate", "grey-tiff-deflate"}
PNM_GOAL_CASES = {"colour-jpeg", "lineart-png", "lineart-tiff-g4", "lineart-pdf-g4"}

# name, scan mode, orvand-scan options, vips save command (in, out), Pillow save (image, out)
CASES = [
    ("colour-png", "color", ["--format", "png", "--png-level", str(LEVEL)],
     lambda i, o: ["vips", "pngsave", i, o, "--compression", str(LEVEL)],
     lambda im, o: im.save(o, "PNG", compress_level=LEVEL), "png"),
    ("colour-tiff-deflate", "color", ["--format", "tiff", "--tiff-compression", "deflate"],
     lambda i, o: ["vips", "tiffsave", i, o, "--compression", "deflate", "--predictor", "horizontal"],
     lambda im, o: im.save(o, "TIFF", compression="tiff_adobe_deflate"), "tif"),
    ("colour-jpeg", "color", ["--format", "jpeg", "--jpeg-quality", "90"],
     lambda i, o: ["vips", "jpegsave", i, o, "--Q", "90"],
     lambda im, o: im.save(o, "JPEG", quality=90), "jpg"),
    ("colour-pdf", "color", ["--format", "pdf", "--pdf-compression", "jpeg", "--jpeg-quality", "90"],
     None,  # vips writes no PDF
     lambda im, o: im.save(o, "PDF", quality=90, resolution=600), "pdf"),
    ("grey-png", "gray", ["--format", "png", "--png-level", str(LEVEL)],
     lambda i, o: ["vips", "pngsave", i, o, "--compression", str(LEVEL)],
     lambda im, o: im.save(o, "PNG", compress_level=LEVEL), "png"),
    ("grey-tiff-deflate", "gray", ["--format", "tiff", "--tiff-compression", "deflate"],
     lambda i, o: ["vips", "tiffsave", i, o, "--compression", "deflate", "--predictor", "horizontal"],
     lambda im, o: im.save(o, "TIFF", compression="tiff_adobe_deflate"), "tif"),
    ("lineart-png", "lineart", ["--format", "png", "--png-level", str(LEVEL)],
     lambda i, o: ["vips", "pngsave", i, o, "--compression", str(LEVEL), "--bitdepth", "1"],
     lambda im, o: im.save(o, "PNG", compress_level=LEVEL), "png"),
    ("lineart-tiff-g4", "lineart", ["--format", "tiff", "--tiff-compression", "g4"],
     lambda i, o: ["vips", "tiffsave", i, o, "--compression", "ccittfax4", "--bitdepth", "1"],
     lambda im, o: im.save(o, "TIFF", compression="group4"), "tif"),
    ("lineart-pdf-g4", "lineart", ["--format", "pdf", "--pdf-compression", "g4"],
     None,
     lambda im, o: im.save(o, "PDF", resolution=600), "pdf"),
]


def find_scanner(explicit):
    if explicit:
        return explicit
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for build in ("build/bench", "build/default"):
        path = os.path.join(root, build, "tools", "orvand-scan")
        if os.path.exists(path):
            return path
    sys.exit("orvand-scan not found; build the bench preset or pass its path")


def timed(command):
    """Wall and CPU seconds (children's user + system) of a command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


PILLOW_SAVE = r"""
import os, resource, sys, time
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
im = Image.open(sys.argv[1]); im.load()
case, out = sys.argv[2], sys.argv[3]
r0 = resource.getrusage(resource.RUSAGE_SELF); t0 = time.perf_counter()
SAVE[case](im, out)
t1 = time.perf_counter(); r1 = resource.getrusage(resource.RUSAGE_SELF)
print(t1 - t0, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime))
"""


def pillow_timed(case_index, pnm, out):
    # Pillow runs in its own process, like the other two; the save is timed inside it.
    code = ("import sys; sys.path.insert(0, %r)\nfrom compare_encoders import CASES\n"
            "SAVE = {c[0]: c[4] for c in CASES}\n" % os.path.dirname(os.path.abspath(__file__))) + PILLOW_SAVE
    res = subprocess.run(["/usr/bin/python3", "-c", code, pnm, CASES[case_index][0], out],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(res[0]), float(res[1])


def run_round(args, scanner, work):
    """One pass over the cases; returns [(name, best, sizes)]."""
    base = [scanner, "--resolution", "600", "--no-progress"] + A4
    print("load average before: %.2f %.2f %.2f; %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    pixels = {}
    rows = []
    for index, (name, mode, options, vips, pillow, ext) in enumerate(CASES):
        if args.only and name not in args.only:
            continue
        if mode not in pixels:
            pnm = os.path.join(work, mode + ".pnm")
            subprocess.run(base + ["--mode", mode, "-o", pnm], check=True)
            v = os.path.join(work, mode + ".v")
            subprocess.run(["vips", "copy", pnm, v], check=True)
            pixels[mode] = (pnm, v)
        pnm, v = pixels[mode]
        out = os.path.join(work, "out." + ext)
        best = {}
        sizes = {}
        for _ in range(args.repeat):
            runs = [("orvand", lambda: timed(base + ["--mode", mode] + options + ["-o", out]))]
            if args.against_pnm:
                runs.append(("pnm", lambda: timed(base + ["--mode", mode, "--format", "pnm", "-o", out])))
            if vips:
                runs.append(("vips", lambda: timed(vips(v, out))))
            if not args.no_pillow:
                runs.append(("pillow", lambda: pillow_timed(index, pnm, out)))
            for who, run in runs:
                if os.path.exists(out):
                    os.remove(out)
                wall, cpu = run()
                sizes[who] = os.path.getsize(out)
                w0, c0 = best.get(who, (wall, cpu))
                best[who] = (min(w0, wall), min(c0, cpu))
        rows.append((name, best, sizes))
        line = "%-20s" % name
        for who in ("orvand", "pnm", "vips", "pillow"):
            if who in best:
                line += "  %s %6.2f s wall %6.2f s CPU %7.2f MB" % (who, best[who][0], best[who][1],
                                                                   sizes[who] / 1e6)
        print(line, flush=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    print()
    return rows


def ratios(rows):
    """{(case, figure): (value, goal or None, met)} of one round."""
    out = {}
    for name, best, sizes in rows:
        if "pnm" in best:
            wall = best["orvand"][0] / best["pnm"][0]
            goal = PNM_GOAL if name in PNM_GOAL_CASES else None
            out[(name, "wall o/pnm")] = (wall, goal, goal is None or wall <= goal)
            out[(name, "CPU o/pnm")] = (best["orvand"][1] / best["pnm"][1], None, True)
        if "vips" in best:
            wall = best["orvand"][0] / best["vips"][0]
            goal = VIPS_GOAL if name in VIPS_GOAL_CASES else None
            out[(name, "wall o/vips")] = (wall, goal, goal is None or wall <= goal)
            out[(name, "CPU o/vips")] = (best["orvand"][1] / best["vips"][1], None, True)
            size = sizes["orvand"] / sizes["vips"]
            out[(name, "size o/vips")] = (size, SIZE_GOAL, size <= SIZE_GOAL)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scanner", nargs="?")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--no-pillow", action="store_true")
    parser.add_argument("--against-pnm", action="store_true")
    args = parser.parse_args()
    scanner = find_scanner(args.scanner)
    work = tempfile.mkdtemp(prefix="orvand-encoders-")
    rounds = []
    try:
        for number in range(args.rounds):
            if args.rounds > 1:
                print("round %d of %d" % (number + 1, args.rounds))
            rounds.append(ratios(run_round(args, scanner, work)))
    finally:
        subprocess.run(["rm", "-rf", work])

    print("%-20s %-12s %s %9s %8s %8s  %s" % ("case", "figure", " ".join("%7s" % ("r%d" % (i + 1))
                                                                          for i in range(len(rounds))),
                                          "minimum", "spread", "goal", "met in every round"))
    failed = False
    for key in rounds[0]:
        values = [r[key][0] for r in rounds]
        goal = rounds[0][key][1]
        met = all(r[key][2] for r in rounds)
        failed = failed or not met
        print("%-20s %-12s %s %8.2fx %7.2fx %8s  %s" % (
            key[0], key[1], " ".join("%6.2fx" % v for v in values), min(values), max(values) - min(values),
            "<= %.2fx" % goal if goal else "-", ("yes" if met else "NO") if goal else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
