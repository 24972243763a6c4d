#!/usr/bin/python3
"""Whole-frame scaling of the driver against Pillow's bilinear resize.

Runs the driver's scale benchmark (orvand_scale_bench) and the same resizes with
Pillow (Image.BILINEAR, one thread) on an A4 page scanned at 600 dpi
(5100 x 7020 pixels), to 500 dpi and to 720 dpi, as 8-bit colour and 16-bit
grey, and prints the times side by side with the ratio Pillow / driver.

Times are CPU times of one thread (Pillow: time.process_time around resize;
the driver: Google Benchmark's cpu_time), so that other work on the machine
does not tilt the comparison. Pillow cannot resize 16-bit grey ("I;16") with
a bilinear filter, so that page is converted to 32-bit grey ("I") first and
only the resize is timed.

Usage: compare_pillow.py [path/to/orvand_scale_bench] [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys
import time

from PIL import Image

PAGE = (5100, 7020)
SCAN_DPI = 600
TARGET = 3.0


def find_bench(explicit):
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    for build in ("build/bench", "build/kernels-bench"):
        path = os.path.join(root, build, "bench", "orvand_scale_bench")
        if os.path.exists(path):
            return path
    sys.exit("orvand_scale_bench not found; build the bench preset or pass its path")


def driver_times(bench, repeat):
    out = subprocess.run(
        [bench, "--benchmark_filter=ScaleFrame", "--benchmark_format=json",
         "--benchmark_repetitions=%d" % repeat, "--benchmark_report_aggregates_only=false"],
        check=True, capture_output=True, text=True).stdout
    best = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        # ScaleFrame/interpolating_colour8_to500/min_time:1.000
        case = run["name"].split("/")[1]
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[run["time_unit"]]
        seconds = run["cpu_time"] * unit
        best[case] = min(best.get(case, seconds), seconds)
    return best


def pillow_times(repeat):
    width, height = PAGE
    pages = {
        "colour8": Image.frombytes("RGB", PAGE, os.urandom(width * height * 3)),
        "grey16": Image.frombytes("I;16", PAGE, os.urandom(width * height * 2)).convert("I"),
    }
    best = {}
    for kind, image in pages.items():
        for dpi in (500, 720):
            size = (width * dpi // SCAN_DPI, height * dpi // SCAN_DPI)
            times = []
            for _ in range(repeat):
                start = time.process_time()
                image.resize(size, Image.BILINEAR)
                times.append(time.process_time() - start)
            best["%s_to%d" % (kind, dpi)] = (min(times), size)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench", nargs="?")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    pillow = pillow_times(args.repeat)
    driver = driver_times(find_bench(args.bench), args.repeat)

    print("%-32s %10s %12s %12s %8s" % ("case", "driver ms", "out Mpx/s", "Pillow ms", "ratio"))
    worst = None
    for case in sorted(driver):
        family, rest = case.split("_", 1)
        seconds = driver[case]
        pillow_seconds, (w, h) = pillow[rest]
        ratio = pillow_seconds / seconds
        worst = ratio if worst is None else min(worst, ratio)
        print("%-32s %10.1f %12.1f %12.1f %7.2fx%s" % (
            case, seconds * 1e3, w * h / seconds / 1e6, pillow_seconds * 1e3, ratio,
            "" if ratio >= TARGET else "  (below %.0fx)" % TARGET))
    print("slowest ratio: %.2fx (target %.0fx)" % (worst, TARGET))
    return 0 if worst is not None and worst >= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
