#!/usr/bin/env python3
"""How fast each of the given processors runs, alone and beside another.

    python3 bench/cpu_probe.py [--cpus 0-7]

On a virtual machine the processors the system shows need not be equal: the
host may run other guests' work on the same physical cores, or two of our
own processors on one core's two hardware threads. A busy loop then runs at
half its speed on some processors and at full speed on others, and which is
which changes by the minute. A benchmark that times a node on such
processors measures where its threads landed: a sync measured 1.08 to 1.58
times an import on processors 0-5, and the same binary's 5,000-block
import took 28 or 43 microseconds per block from one run to the next.

The probe runs a counting loop on each processor alone, then on each pair
at once, and reports each processor's speed alone against the fastest, and
the pairs whose loops each slowed below 80 % of their speed alone. The
benchmarks print warning() before they measure; choose processors of about
equal speed, no two of them sharing a core (taskset, --cpus)."""

import argparse
import itertools
import multiprocessing
import os
import time

PROBE_SECONDS = 0.2
SLOW_SHARE = 0.8


def _count(cpu, seconds, start, result):
    os.sched_setaffinity(0, {cpu})
    while time.monotonic() < start:
        pass
    end = start + seconds
    n = 0
    while time.monotonic() < end:
        for _ in range(1000):
            n += 1
    result.value = n


def _run(cpus, seconds):
    """Loop counts of one loop per processor, all started together."""
    ctx = multiprocessing.get_context("fork")
    start = time.monotonic() + 0.05
    results = [ctx.Value("q", 0) for _ in cpus]
    procs = [ctx.Process(target=_count, args=(c, seconds, start, r)) for c, r in zip(cpus, results)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    failed = [c for c, p in zip(cpus, procs) if p.exitcode != 0]
    if failed:
        raise RuntimeError("the probe could not run on processor(s) %s" % ",".join(map(str, failed)))
    return [r.value for r in results]


def probe(cpus, seconds=PROBE_SECONDS):
    """({cpu: speed alone as a share of the fastest}, [(a, b, share)] for the
    pairs that seem to share a core, share being the slower loop's speed
    beside the other against its speed alone)."""
    cpus = sorted(set(cpus))
    alone = {c: max(_run([c], seconds)[0], 1) for c in cpus}
    fastest = max(alone.values())
    speeds = {c: alone[c] / fastest for c in cpus}
    pairs = []
    for a, b in itertools.combinations(cpus, 2):
        na, nb = _run([a, b], seconds)
        share = min(na / alone[a], nb / alone[b])
        if share < SLOW_SHARE:
            pairs.append((a, b, share))
    return speeds, pairs


def warning(cpus):
    """Lines to print before measuring on cpus: empty when they run at about
    the same speed and no two of them seem to share a core."""
    if len(set(cpus)) < 2:
        return []
    speeds, pairs = probe(cpus)
    lines = []
    if min(speeds.values()) < SLOW_SHARE:
        lines.append("warning: the processors run at different speeds alone (%s of the fastest): the results "
                     "depend on where the threads land; choose processors of about equal speed"
                     % ", ".join("%d: %.0f%%" % (c, 100 * s) for c, s in sorted(speeds.items())))
    if pairs:
        lines.append("warning: processors %s seem to share physical cores (each loop ran at %s of its speed "
                     "alone beside the other): choose one of each pair"
                     % (", ".join("%d+%d" % (a, b) for a, b, _ in pairs),
                        ", ".join("%.0f%%" % (100 * s) for _, _, s in pairs)))
    return lines


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += list(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", default=None, help="the processors to probe (default: those this process may use)")
    args = parser.parse_args()
    cpus = cpu_list(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    speeds, pairs = probe(cpus)
    print("speed alone, against the fastest: " +
          ", ".join("%d: %.0f%%" % (c, 100 * s) for c, s in sorted(speeds.items())))
    for a, b, share in pairs:
        print("%d and %d share a core: each at %.0f%% of its speed alone beside the other" % (a, b, 100 * share))
    if not pairs:
        print("no two of them seem to share a core")


if __name__ == "__main__":
    main()
