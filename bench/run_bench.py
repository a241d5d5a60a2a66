#!/usr/bin/env python3
"""Measures talvor2bmp against the floor program on the benchmark corpora.

Builds nothing: it takes already built binaries (see bench/README.md). The
corpora are generated into the work folder when missing. For each corpus and
each tool build it runs the tool and the floor alternately (A B A B ...) after
a warm-up pair, writing to a tmpfs folder, and prints the median and range of
the paired ratio tool / floor for wall and CPU time, each side's peak resident
memory, and on the small corpus the tool's time per file beyond the floor.
Every run goes through bench_measure, which forks, execs and reports the
child's wall time and its getrusage (CPU time, peak resident memory).

Python 3 standard library only; Linux (os.wait4).
"""

import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

CORPORA = {"small": 2000, "large": 9}


# The longest that one measured run may take, in seconds (--run-timeout).
run_timeout = 600.0


def first_processor():
    """The first processor this process may run on, for the one-worker runs."""
    return str(min(os.sched_getaffinity(0)))


def run_bounded(argv, timeout):
    """Runs argv with its standard input on /dev/null and its output and
    errors in temporary files, not pipes: a process that it leaves behind
    (Wine's services, which live as long as their Wine server) may hold them
    open, which would keep a reader of a pipe waiting for ever. Waits for
    argv's own process only, at most `timeout` seconds; then it and its
    process group are killed and the run ends with a message that says so.
    Returns (exit status, standard output, standard error)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 start_new_session=True)
        try:
            status = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(child.pid, 9)
            except ProcessLookupError:
                pass
            child.wait()
            sys.exit(f"run_bench: {' '.join(argv)} did not end within {timeout:.0f} s and "
                     f"was killed (--run-timeout sets the limit)")
        out.seek(0)
        err.seek(0)
        return (status, out.read().decode(errors="replace"),
                err.read().decode(errors="replace"))


def run_measured(measure, argv):
    """Runs argv through bench_measure; returns (wall s, cpu s, peak RSS KiB)."""
    status, out, err = run_bounded([measure] + argv, run_timeout)
    if status != 0:
        sys.exit(f"run_bench: {' '.join(argv)} failed: {err.strip()}")
    wall, user, system, rss = out.split()
    return float(wall), float(user) + float(system), int(rss)


def empty_folder(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(path)


def ensure_corpus(generator, work, name):
    folder = os.path.join(work, name)
    stamp = os.path.join(folder, ".complete")
    if os.path.exists(stamp):
        return folder
    empty_folder(folder)
    print(f"generating the {name} corpus into {folder} ...", flush=True)
    out = subprocess.run([generator, name, folder], check=True, capture_output=True, text=True)
    print("  " + out.stdout.strip(), flush=True)
    with open(stamp, "w") as f:
        f.write(out.stdout)
    return folder


def describe(values, unit="", digits=3):
    return (f"median {statistics.median(values):.{digits}f}{unit} "
            f"(range {min(values):.{digits}f} to {max(values):.{digits}f})")


def check_same_outputs(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        sys.exit(f"run_bench: {a} and {b} hold different files")
    match, mismatch, errors = filecmp.cmpfiles(a, b, names, shallow=False)
    if mismatch or errors:
        sys.exit(f"run_bench: outputs differ between builds: {(mismatch + errors)[:5]}")
    return len(match)


def paired_runs(measure, commands, pairs):
    """Runs the commands, each an (argv, output folder) emptied before its
    run, in turn: one warm-up round, then `pairs` measured rounds; returns
    their rows, one measurement for each command."""
    rows = []
    for i in range(pairs + 1):  # the first round warms up and is not counted
        measured = []
        for argv, out in commands:
            empty_folder(out)
            measured.append(run_measured(measure, argv))
        if i > 0:
            rows.append(tuple(measured))
    return rows


def bench_pair(measure, label, tool, floor, corpus, work, pairs, files, more_floors=(),
               same_as=None):
    """tool is the tool's command without its arguments (it may start with
    taskset or wine); floor is the floor's command without its two folders,
    and more_floors, (name, command) each, other floors' run in the same
    rounds (tool, floor, the others) and shown beside the first. Where
    same_as names one of them, its outputs must be the tool's, byte for
    byte."""
    out_tool = os.path.join(work, "out-tool")
    out_floor = os.path.join(work, "out-floor")
    commands = [(tool + [os.path.join(corpus, "*.img"), out_tool], out_tool),
                (floor + [corpus, out_floor], out_floor)]
    extra_outs = []
    for i, (_, command) in enumerate(more_floors):
        extra_outs.append(os.path.join(work, f"out-floor{i + 2}"))
        commands.append((command + [corpus, extra_outs[-1]], extra_outs[-1]))
    rows = paired_runs(measure, commands, pairs)
    print(f"  {label}")
    floors = [("floor", 1)] + [(name, i + 2) for i, (name, _) in enumerate(more_floors)]
    for name, k in floors:
        wall = [r[0][0] / r[k][0] for r in rows]
        cpu = [r[0][1] / r[k][1] for r in rows]
        print(f"    wall tool/{name}  {describe(wall)}")
        print(f"    cpu  tool/{name}  {describe(cpu)}")
    print(f"    wall tool {describe([r[0][0] for r in rows], ' s')}, "
          + ", ".join(f"{name} {describe([r[k][0] for r in rows], ' s')}" for name, k in floors))
    rss_t = [r[0][2] / 1024 for r in rows]
    rss_f = [r[1][2] / 1024 for r in rows]
    print(f"    peak RSS tool {describe(rss_t, ' MiB', 1)}, floor {describe(rss_f, ' MiB', 1)}, "
          f"tool/floor {statistics.median(rss_t) / statistics.median(rss_f):.3f}")
    if files >= 100:
        for name, k in floors:
            extra = [(r[0][0] - r[k][0]) / files * 1e6 for r in rows]
            extra_cpu = [(r[0][1] - r[k][1]) / files * 1e6 for r in rows]
            print(f"    per file beyond the {name}: wall {describe(extra, ' us', 1)}, "
                  f"cpu {describe(extra_cpu, ' us', 1)}")
    for i, (name, _) in enumerate(more_floors):
        if name == same_as:
            n = check_same_outputs(out_tool, extra_outs[i])
            print(f"    the {name} wrote the same {n} BMP files as the tool")
    sys.stdout.flush()
    for out in extra_outs:
        shutil.rmtree(out, ignore_errors=True)
    return out_tool


def print_ratios(label, rows):
    """The paired ratios of rows of two measurements each, (a, b): wall and
    CPU time a / b, and both sides' wall times."""
    print(f"  {label}")
    print(f"    wall {describe([x[0] / y[0] for x, y in rows])}")
    print(f"    cpu  {describe([x[1] / y[1] for x, y in rows])}")
    print(f"    wall {describe([x[0] for x, _ in rows], ' s')} against "
          f"{describe([y[0] for _, y in rows], ' s')}")


def bench_tools(measure, label, a, b, corpus, work, pairs):
    """Two commands of the tool (without their arguments) on the same
    corpus, alternately: the ratios a / b."""
    out_a = os.path.join(work, "out-a")
    out_b = os.path.join(work, "out-b")
    pattern = os.path.join(corpus, "*.img")
    rows = paired_runs(measure, [(a + [pattern, out_a], out_a), (b + [pattern, out_b], out_b)],
                       pairs)
    print_ratios(label, rows)
    sys.stdout.flush()
    for out in (out_a, out_b):
        shutil.rmtree(out, ignore_errors=True)


def ensure_tree(corpus, work):
    """The small corpus spread over 100 folders three levels deep (4 x 5 x 5,
    20 files in each of the deepest), as hard links to its files."""
    tree = os.path.join(work, "small-tree")
    stamp = os.path.join(tree, ".complete")
    if os.path.exists(stamp):
        return tree
    empty_folder(tree)
    names = sorted(n for n in os.listdir(corpus) if n.endswith(".img"))
    for i, name in enumerate(names):
        leaf = i * 100 // len(names)
        folder = os.path.join(tree, f"a{leaf // 25}", f"b{leaf // 5 % 5}", f"c{leaf % 5}")
        os.makedirs(folder, exist_ok=True)
        os.link(os.path.join(corpus, name), os.path.join(folder, name))
    with open(stamp, "w") as f:
        f.write(f"{len(names)} files in 100 folders\n")
    return tree


def bench_tree(measure, label, tool, corpus, work, pairs):
    """The same files in a tree and in one folder, alternately: the ratios
    tree / one folder."""
    tree = ensure_tree(corpus, work)
    out_tree = os.path.join(work, "out-tree")
    out_flat = os.path.join(work, "out-flat")
    rows = paired_runs(measure,
                       [(tool + [os.path.join(tree, "**", "*.img"), out_tree], out_tree),
                        (tool + [os.path.join(corpus, "*.img"), out_flat], out_flat)], pairs)
    print_ratios(f"{label}: the corpus in a tree of 100 folders against one folder", rows)
    print(f"    peak RSS {describe([x[2] / 1024 for x, _ in rows], ' MiB', 1)} against "
          f"{describe([y[2] / 1024 for _, y in rows], ' MiB', 1)}")
    sys.stdout.flush()
    for out in (out_tree, out_flat):
        shutil.rmtree(out, ignore_errors=True)


def bench_update(measure, label, tool, corpus, work, pairs):
    """The small corpus in its tree of 100 folders: a run with --update when
    every output is up to date, against a full run into an empty folder, in
    turn; the ratios update / full."""
    tree = ensure_tree(corpus, work)
    out_full = os.path.join(work, "out-full")
    out_kept = os.path.join(work, "out-kept")
    pattern = os.path.join(tree, "**", "*.img")
    empty_folder(out_kept)
    if run_bounded(tool + ["-u", pattern, out_kept], run_timeout)[0] != 0:
        sys.exit("run_bench: the run that makes the outputs for --update failed")
    rows = []
    for i in range(pairs + 1):  # the first round warms up and is not counted
        empty_folder(out_full)
        full = run_measured(measure, tool + [pattern, out_full])
        kept = run_measured(measure, tool + ["-u", pattern, out_kept])
        if i > 0:
            rows.append((kept, full))
    print_ratios(f"{label}: --update with every output up to date, against a full run", rows)
    sys.stdout.flush()
    for out in (out_full, out_kept):
        shutil.rmtree(out, ignore_errors=True)


def bench_windows(measure, build, zlib_build, corpus, work, pairs):
    """The Windows executable under Wine with all its workers against itself
    pinned to one processor, and, when zlib_build has one, against the
    zlib-only executable with all its workers: the ratios of wall time."""
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    wineserver = (shutil.which("wineserver64") or shutil.which("wineserver")
                  or "/usr/lib/wine/wineserver64")
    # Both executables run in the default build's Wine prefix, and one Wine
    # server, kept running for the whole comparison (wineserver -p), serves
    # every run: no run pays for starting the server and the prefix's
    # services, which takes seconds on a busy machine and is not the
    # executables' work. The server, and the services that the first
    # program starts, live until the server is stopped at the end: none of
    # them may hold a pipe of this script's (see run_bounded), and all of
    # them see the same prefix and settings as the runs measured.
    prefix = os.path.abspath(os.environ.get("WINEPREFIX") or os.path.join(build, "wine-prefix"))
    os.environ["WINEPREFIX"] = prefix
    os.environ.setdefault("WINEDEBUG", "-all")
    setup_timeout = 300.0
    if not os.path.isfile(os.path.join(prefix, "system.reg")):
        print(f"  making the Wine prefix {prefix} ...", flush=True)
        status, _, err = run_bounded([wine, "wineboot", "--init"], setup_timeout)
        if status != 0:
            sys.exit(f"run_bench: wineboot --init for {prefix} failed: {err.strip()}")
    # It fails when a server runs already for the prefix, which then serves
    # (and is left running).
    status, _, _ = run_bounded([wineserver, "-p"], setup_timeout)
    started = status == 0
    try:
        # The prefix's services start with the first program, outside the
        # measured runs: the executable's usage line.
        main_exe = os.path.join(build, "talvor2bmp.exe")
        if os.path.isfile(main_exe):
            status, _, err = run_bounded([wine, main_exe], setup_timeout)
            if status != 0:
                sys.exit(f"run_bench: {main_exe} under Wine failed: {err.strip()}")
        compare_windows(measure, wine, build, zlib_build, corpus, work, pairs)
    finally:
        if started:
            # Stops the server and every program of the prefix, and waits
            # until it has gone, so that the next corpus or build starts clean.
            run_bounded([wineserver, "-k"], setup_timeout)
            run_bounded([wineserver, "-w"], setup_timeout)


def compare_windows(measure, wine, build, zlib_build, corpus, work, pairs):
    def exe(folder):
        path = os.path.join(folder, "talvor2bmp.exe")
        return path if os.path.isfile(path) else None

    def windows_path(path):
        return "Z:" + path.replace("/", "\\")

    pattern = windows_path(os.path.join(corpus, "*.img"))
    main_exe = exe(build)
    if not main_exe:
        sys.exit(f"run_bench: no talvor2bmp.exe in {build}")
    out = os.path.join(work, "out-windows")
    one = [shutil.which("taskset") or "/usr/bin/taskset", "-c", first_processor()]
    command = [wine, main_exe, pattern, windows_path(out)]
    rows = paired_runs(measure, [(command, out), (one + command, out)], pairs)
    print("  Windows build under Wine (" + build + ")")
    print(f"    wall all workers / one worker  {describe([a[0] / b[0] for a, b in rows])}")
    print(f"    wall all workers {describe([a[0] for a, _ in rows], ' s')}, "
          f"one worker {describe([b[0] for _, b in rows], ' s')}")
    shutil.rmtree(out, ignore_errors=True)
    # The file-call floor: the bare file calls of each file, nothing else
    # (bench/floor_win32.cpp), built beside the executable.
    floor_exe = os.path.join(build, "bench", "bench_floor_win32.exe")
    if os.path.isfile(floor_exe):
        out_floor = os.path.join(work, "out-windows-floor")
        rows = paired_runs(measure, [(command, out), (one + command, out),
                                     ([wine, floor_exe, windows_path(corpus),
                                       windows_path(out_floor)], out_floor)], pairs)
        print("  Windows build against the file-call floor under Wine")
        print(f"    wall all workers / floor  {describe([r[0][0] / r[2][0] for r in rows])}")
        print(f"    wall one worker / floor   {describe([r[1][0] / r[2][0] for r in rows])}")
        print(f"    wall floor {describe([r[2][0] for r in rows], ' s')}, "
              f"{describe([r[2][0] / CORPORA[os.path.basename(corpus)] * 1e3 for r in rows], ' ms')}"
              " a file")
        shutil.rmtree(out_floor, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)
    else:
        print(f"  no {floor_exe}: the comparison with the file-call floor skipped")
    zlib_exe = exe(zlib_build) if zlib_build else None
    if not zlib_exe:
        print(f"  no zlib-only Windows build in {zlib_build}: its comparison skipped")
        sys.stdout.flush()
        return
    out_zlib = os.path.join(work, "out-windows-zlib")
    rows = paired_runs(measure, [(command, out),
                                 ([wine, zlib_exe, pattern, windows_path(out_zlib)], out_zlib)],
                       pairs)
    print(f"  Windows build against the zlib-only one ({zlib_build}) under Wine, all workers")
    print(f"    wall default / zlib only  {describe([a[0] / b[0] for a, b in rows])}")
    print(f"    wall default {describe([a[0] for a, _ in rows], ' s')}, "
          f"zlib only {describe([b[0] for _, b in rows], ' s')}")
    n = check_same_outputs(out, out_zlib)
    print(f"    both wrote the same {n} BMP files")
    sys.stdout.flush()
    for folder in (out, out_zlib):
        shutil.rmtree(folder, ignore_errors=True)


def main():
    global run_timeout
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build", "release"),
                        help="build folder with talvor2bmp, bench/bench_floor and "
                             "bench/bench_corpus (default: build/release)")
    parser.add_argument("--zlib-build", default=os.path.join(root, "build", "release-zlib"),
                        help="build folder of a zlib-only talvor2bmp "
                             "(default: build/release-zlib; skipped when missing)")
    parser.add_argument("--work", default="/dev/shm/talvor-bench",
                        help="folder for the corpora and the outputs, on tmpfs "
                             "(default: /dev/shm/talvor-bench)")
    parser.add_argument("--corpus", choices=["small", "large", "both"], default="both")
    parser.add_argument("--pairs", type=int, default=9,
                        help="measured pairs per comparison, after one warm-up pair (default 9)")
    parser.add_argument("--windows-build", default=None,
                        help="build folder of the Windows talvor2bmp.exe: also compare it under "
                             "Wine, with all its workers, against itself with one, and "
                             "against the zlib-only talvor2bmp.exe of --windows-zlib-build")
    parser.add_argument("--windows-zlib-build", default=os.path.join(root, "build", "windows-zlib"),
                        help="build folder of the zlib-only Windows talvor2bmp.exe, with "
                             "--windows-build (default: build/windows-zlib; skipped when "
                             "missing)")
    parser.add_argument("--against-build", default=None,
                        help="build folder of an earlier talvor2bmp (an older commit built "
                             "with the same preset): compare the default build against it, "
                             "both pinned to one processor")
    parser.add_argument("--tree", action="store_true",
                        help="also the small corpus in a tree of 100 folders against the same "
                             "files in one folder, with all workers and with one")
    parser.add_argument("--update", action="store_true",
                        help="also a run with --update over the small corpus's tree when every "
                             "output is up to date, against a full run, with all workers and "
                             "with one")
    parser.add_argument("--run-timeout", type=float, default=run_timeout,
                        help="seconds that one measured run may take before it is killed and "
                             f"the benchmark ends with an error (default {run_timeout:.0f})")
    parser.add_argument("--large-page-floor", action="store_true",
                        help="also compare against the floor with its buffers in large pages "
                             "(bench_floor --large-pages), to show what page faults alone make")
    args = parser.parse_args()
    if args.pairs < 7:
        parser.error("--pairs must be at least 7")
    run_timeout = args.run_timeout

    def binary(folder, name):
        path = os.path.join(folder, name)
        return path if os.access(path, os.X_OK) else None

    floor = binary(args.build, "bench/bench_floor")
    generator = binary(args.build, "bench/bench_corpus")
    measure = binary(args.build, "bench/bench_measure")
    if not floor or not generator or not measure:
        sys.exit(f"run_bench: no bench/bench_floor, bench_corpus or bench_measure in "
                 f"{args.build}; build them first (bench/README.md)")
    # The two-core floor: the libdeflate floor in two processes at once, each
    # taking files from the one list (bench_floor --processes 2), when the
    # floor was built with libdeflate.
    # The honest floor: the same, with its buffers in large pages as the
    # tool's big buffers are, the real BMP (headers, rows bottom-up with
    # their padding) written with writev straight from the inflated pixels,
    # and the files taken in the order of their names, as the tool's search
    # gives them: the tool's output, its own advantages and its order, and
    # nothing else.
    two_core_floor = [floor, "--libdeflate", "--processes", "2"]
    honest_floor = two_core_floor + ["--large-pages", "--bmp", "--in-order"]
    more_floors = [("two-core floor", two_core_floor), ("honest floor", honest_floor)]
    with tempfile.TemporaryDirectory() as empty:
        if run_bounded(two_core_floor + [empty, empty], 60)[0] != 0:
            more_floors = []
    # Each build with all the workers the machine gives it, and pinned to one
    # processor, which makes it convert one file at a time.
    one = [shutil.which("taskset") or "/usr/bin/taskset", "-c", first_processor()]
    tools = []
    zlib_tool = binary(args.zlib_build, "talvor2bmp")
    if zlib_tool:
        tools.append(("zlib only (" + args.zlib_build + "), all workers", [zlib_tool]))
        tools.append(("zlib only, one worker", one + [zlib_tool]))
    main_tool = binary(args.build, "talvor2bmp")
    if main_tool:
        tools.append(("default build (" + args.build + "), all workers", [main_tool]))
        tools.append(("default build, one worker", one + [main_tool]))
    if not tools:
        sys.exit("run_bench: no talvor2bmp found")

    os.makedirs(args.work, exist_ok=True)
    print(f"cpus {os.cpu_count()}, load average {os.getloadavg()[0]:.2f} "
          f"{os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}; "
          f"{args.pairs} pairs after a warm-up; work folder {args.work}")
    names = ["small", "large"] if args.corpus == "both" else [args.corpus]
    for name in names:
        corpus = ensure_corpus(generator, args.work, name)
        print(f"{name} corpus ({CORPORA[name]} files):")
        kept = []
        for label, tool in tools:
            out = bench_pair(measure, label, tool, [floor], corpus, args.work, args.pairs,
                             CORPORA[name], more_floors, "honest floor")
            if args.large_page_floor:
                shutil.rmtree(out)
                out = bench_pair(measure, label + ", against the large-page floor", tool,
                                 [floor, "--large-pages"], corpus, args.work, args.pairs,
                                 CORPORA[name])
            if len(tools) > 1 and "one worker" not in label:
                keep = os.path.join(args.work, f"out-{len(kept)}")
                if os.path.isdir(keep):
                    shutil.rmtree(keep)
                os.rename(out, keep)
                kept.append(keep)
        if len(kept) == 2:
            n = check_same_outputs(kept[0], kept[1])
            print(f"  both builds wrote the same {n} BMP files")
        if args.against_build and main_tool:
            earlier = binary(args.against_build, "talvor2bmp")
            if not earlier:
                sys.exit(f"run_bench: no talvor2bmp in {args.against_build}")
            bench_tools(measure, f"default build against {args.against_build}, one worker each",
                        one + [main_tool], one + [earlier], corpus, args.work, args.pairs)
        if args.update and name == "small" and main_tool:
            bench_update(measure, "default build, all workers", [main_tool], corpus, args.work,
                         args.pairs)
            bench_update(measure, "default build, one worker", one + [main_tool], corpus,
                         args.work, args.pairs)
        if args.tree and name == "small" and main_tool:
            bench_tree(measure, "default build, all workers", [main_tool], corpus, args.work,
                       args.pairs)
            bench_tree(measure, "default build, one worker", one + [main_tool], corpus, args.work,
                       args.pairs)
        if args.windows_build:
            bench_windows(measure, args.windows_build, args.windows_zlib_build, corpus,
                          args.work, args.pairs)
        for keep in kept:
            shutil.rmtree(keep)
        for out in ("out-tool", "out-floor"):  # only the corpora stay
            shutil.rmtree(os.path.join(args.work, out), ignore_errors=True)
    print(f"load average at the end {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
