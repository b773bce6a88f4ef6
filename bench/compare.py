#!/usr/bin/env python3
"""Runs fennox and GNU tar side by side on the same data and prints a table.

Each case runs both programs alternately (fennox, tar, fennox, tar, ...) so
that drifts of the machine hit both alike.  Per program it records the wall
time, the CPU time (user + system, children included: GNU tar's gzip child
counts) and the peak resident memory of the process tree, all from wait4's
resource usage.  The table shows medians and the fennox/tar ratio per case.

Data comes from make_data.py; work files go below the same directory, which
should be on tmpfs (/dev/shm) so that both programs run from and to a warm
page cache.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Case:
    def __init__(self, name, command, prepare=None, needs=None):
        self.name = name
        self.command = command    # program -> argv
        self.prepare = prepare    # untimed, before each run
        self.needs = needs        # archive to make before the case runs


def run_once(argv, cwd):
    """Runs argv, returns (wall seconds, cpu seconds, peak KiB).

    The program runs below /usr/bin/time, whose own small fork reports the
    peak memory: a process forked from this script would carry the script's
    peak through exec.  The CPU time comes from wait4 on /usr/bin/time,
    which has reaped the program and its children.
    """
    peak_file = os.path.join(cwd, "peak")
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv,
                                 cwd=cwd, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("failed (%d): %s" % (code, " ".join(argv)))
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def cases(work, data, selected, exact=None):
    def archive(kind, name):
        return os.path.join(work, "%s.%s" % (name, kind))

    def create(source, kind, flags):
        def command(program):
            return [program, "-c" + flags + "f", archive(kind, "out-" + os.path.basename(program)),
                    "-C", data, source]
        return command

    def read(mode, kind, flags):
        def command(program):
            return [program, "-" + mode + flags + "f", archive(kind, "in")] + (
                ["-C", os.path.join(work, "x")] if mode == "x" else [])
        return command

    extract_dir = lambda: fresh_dir(os.path.join(work, "x"))
    all_cases = []
    for source in ("tree", "big"):
        for kind, flags in (("tar", ""), ("tar.gz", "z")):
            if source == "big" and flags and "big-gzip" not in selected:
                continue
            label = source + (" gzip" if flags else "")
            src = (source, kind, flags)
            all_cases += [
                Case("create " + label, create(source, kind, flags), needs=None),
                Case("list " + label, read("t", kind, flags), needs=src),
                Case("extract " + label, read("x", kind, flags), prepare=extract_dir, needs=src),
            ]
    words = selected - {"big-gzip"}
    if exact:
        return [c for c in all_cases if c.name == exact]
    return [c for c in all_cases if not words or all(word in c.name for word in words)]


def make_input(work, data, needs):
    """The archive list and extract read: made by GNU tar, once per kind."""
    source, kind, flags = needs
    path = os.path.join(work, "in." + kind)
    stamp = path + ".source"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == source:
        return
    subprocess.run(["tar", "-c" + flags + "f", path, "-C", data, source], check=True)
    with open(stamp, "w") as out:
        out.write(source)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fennox", default=os.path.join(HERE, "..", "build", "release", "cli", "fennox"))
    parser.add_argument("--tar", default="tar")
    parser.add_argument("--dir", default="/dev/shm/fennox-bench")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--exact", action="store_true",
                        help="only the case named by the words, in order ('create tree' without its gzip twin)")
    parser.add_argument("only", nargs="*",
                        help="words picking cases (create, list, tree, big, gzip, ...); "
                             "'big-gzip' adds the gzip cases of the 1 GiB file")
    args = parser.parse_args()
    data = os.path.join(args.dir, "data")
    if not os.path.isdir(os.path.join(data, "tree")):
        subprocess.run([sys.executable, os.path.join(HERE, "make_data.py"), args.dir], check=True)
    work = os.path.join(args.dir, "work")
    os.makedirs(work, exist_ok=True)
    programs = [os.path.abspath(args.fennox), shutil.which(args.tar) or args.tar]

    print("%-20s %9s %9s %6s   %9s %9s %6s   %8s %8s" % (
        "case", "fennox s", "tar s", "ratio", "fennox cpu", "tar cpu", "ratio", "fnx MiB", "tar MiB"))
    for case in cases(work, data, set(args.only), " ".join(args.only) if args.exact else None):
        if case.needs:
            make_input(work, data, case.needs)
        results = {p: [] for p in programs}
        for _ in range(args.runs):
            for program in programs:
                if case.prepare:
                    case.prepare()
                results[program].append(run_once(case.command(program), work))
        med = [[statistics.median(r[i] for r in results[p]) for i in range(3)] for p in programs]
        peak = [max(r[2] for r in results[p]) / 1024 for p in programs]
        print("%-20s %9.3f %9.3f %6.2f   %9.3f %9.3f %6.2f   %8.1f %8.1f" % (
            case.name, med[0][0], med[1][0], med[0][0] / med[1][0],
            med[0][1], med[1][1], med[0][1] / med[1][1], peak[0], peak[1]), flush=True)
    shutil.rmtree(os.path.join(work, "x"), ignore_errors=True)
    for name in os.listdir(work):
        if name.startswith("out-"):
            os.remove(os.path.join(work, name))


if __name__ == "__main__":
    sys.exit(main())
