"""Batch throughput: series per minute for an archive of generated series,
three ways over the same series and options (the default, the bone preset):

  A  the command-line tool on each series in turn (orvex convert)
  B  the batch on this machine, 2 worker processes (orvex.batch.run, jobs=2)
  C  the batch on a Dask LocalCluster of 2 worker processes, 1 thread each

Rounds alternate the three (A B C, then C B A, ...), each into an empty
output folder; the ratios are taken round by round and their medians
printed, with the load average before and after, since other work on the
machine moves every figure. Targets: B/A >= 1.8 on 2 cores, C within 10% of
B. The series are generated once into out/bench-batch (about 80 MB each at
the default size) by build/orvex-phantom. The CPU seconds of the cluster's
workers are printed too (its scheduler runs in this process): what Dask
itself costs, which matters on a tree of many small series
(``--series 300 --size 32 --slices 10 --ways BC``).

    VENV/bin/python python/bench/batch_bench.py [--series 20] [--rounds 3]
"""
from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TOOL = REPO / "build" / "orvex"
PHANTOM = REPO / "build" / "orvex-phantom"


def generate(archive: Path, count: int, size: int, slices: int) -> None:
    for index in range(count):
        folder = archive / f"series-{index:02d}"
        if (folder / f"slice{slices - 1:04d}.dcm").exists():
            continue
        shutil.rmtree(folder, ignore_errors=True)
        # A 256 mm field of view and 1.25 mm slices whatever the size.
        subprocess.run([str(PHANTOM), "--columns", str(size), "--rows", str(size),
                        "--slices", str(slices), "--pixel-spacing",
                        str(256 / size), "--slice-spacing", "1.25", "--seed",
                        str(index + 1), "--series-number", str(index + 1),
                        str(folder)], check=True, stdout=subprocess.DEVNULL)


def fresh(folder: Path) -> Path:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def tool_in_turn(archive: Path, out: Path) -> None:
    for series in sorted(archive.iterdir()):
        subprocess.run([str(TOOL), "convert", str(series),
                        str(out / f"{series.name}.stl"), "--quiet"], check=True)


def batch(archive: Path, out: Path, **where) -> None:
    from orvex.batch import run
    summary = run(archive, out, progress=False, **where)
    if summary["failed"] or summary["converted"] != summary["series"]:
        raise SystemExit(f"the batch did not convert every series: {summary}")


def own_cpu() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime


def cpu_seconds(client):
    """(this process, its reaped children, the cluster's worker processes):
    user + system seconds. A local cluster's scheduler runs in this
    process."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (own_cpu(), children.ru_utime + children.ru_stime,
            sum(client.run(own_cpu).values()))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--series", type=int, default=20)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--slices", type=int, default=150)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--data", type=Path, default=REPO / "out" / "bench-batch")
    parser.add_argument("--ways", default="ABC",
                        help="which of A, B and C to run (default all)")
    args = parser.parse_args()

    import distributed
    archive = args.data / f"archive-{args.size}x{args.size}x{args.slices}"
    print(f"Generating {args.series} series of {args.size}x{args.size}x"
          f"{args.slices} in {archive} (once) ...", flush=True)
    generate(archive, args.series, args.size, args.slices)
    for stale in archive.iterdir():
        if int(stale.name.partition("-")[2]) >= args.series:
            shutil.rmtree(stale)
    out = args.data / "models"

    print(f"{os.cpu_count()} cores; load average before: "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        ways = {
            "A tool in turn": lambda o: tool_in_turn(archive, o),
            "B batch, 2 jobs": lambda o: batch(archive, o, jobs=2),
            "C batch, Dask 2 workers": lambda o: batch(archive, o, dask=client),
        }
        ways = {name: way for name, way in ways.items() if name[0] in args.ways}
        times = {name: [] for name in ways}
        cpu = {name: [] for name in ways}
        for round_index in range(args.rounds):
            order = list(ways) if round_index % 2 == 0 else list(reversed(ways))
            for name in order:
                target = fresh(out / name[0])
                cpu_before = cpu_seconds(client)
                start = time.perf_counter()
                ways[name](target)
                times[name].append(time.perf_counter() - start)
                cpu[name].append([after - before for before, after in
                                  zip(cpu_before, cpu_seconds(client))])
                print(f"  round {round_index + 1} {name}: "
                      f"{times[name][-1]:.1f} s", flush=True)
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")

    print(f"\n{args.series} series of {args.size}x{args.size}x{args.slices}, "
          f"{args.rounds} rounds (median, min..max):")
    for name, seconds in times.items():
        median = statistics.median(seconds)
        print(f"  {name:26s} {median:7.1f} s ({min(seconds):.1f}..{max(seconds):.1f})"
              f"  {60 * args.series / median:6.1f} series/min")
    print("CPU milliseconds per series (user + system), median: this process "
          "(the Dask scheduler's included) | processes it started and waited "
          "for | the Dask workers (their conversion processes are not seen):")
    for name, rows in cpu.items():
        shares = [1000 * statistics.median(r[i] for r in rows) / args.series
                  for i in range(3)]
        print(f"  {name:26s} " + " | ".join(f"{v:7.1f}" for v in shares))
    times_of = {name[0]: seconds for name, seconds in times.items()}
    a, b, c = (times_of.get(way) for way in "ABC")
    if a and b:
        speedup = statistics.median(x / y for x, y in zip(a, b))
        print(f"  B over A, throughput:  {speedup:.2f}x   (target >= 1.8x)")
    if b and c:
        dask = statistics.median(z / y for y, z in zip(b, c))
        print(f"  C time / B time:       {dask:.2f}    (target within 10%: <= 1.10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
