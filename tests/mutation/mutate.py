#!/usr/bin/env python3
"""Hand-made mutation testing of the suite.

Each mutant in mutants.txt replaces one exact piece of a source file. The
script copies the tree into a temporary folder (the working tree is never
touched), builds it, then for every mutant applies it, rebuilds, runs ctest
and puts the file back. A mutant is killed when some test fails; one that
does not build is counted apart. Prints one line per mutant and the figure.

  python3 tests/mutation/mutate.py [--only TEXT] [--jobs N] [--keep]

Not part of CI: a full run rebuilds the tests once per mutant (about 10 to
20 minutes on 16 cores).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def read_mutants(path):
    """Blocks of '# about', 'file:', 'from:' and 'to:' lines, blank-line separated."""
    mutants, current = [], {}
    with open(path, encoding="utf-8") as listing:
        for number, line in enumerate(listing, 1):
            line = line.rstrip("\n")
            if not line.strip():
                if set(current) & {"file", "from", "to"}:  # a block of comments only is a heading
                    mutants.append(current)
                current = {}
                continue
            if line.startswith("#"):
                current.setdefault("about", line[1:].strip())
                current.setdefault("line", number)
                continue
            key, _, value = line.partition(":")
            if key not in ("file", "from", "to"):
                sys.exit(f"{path}:{number}: expected 'file:', 'from:' or 'to:'")
            value = value[1:] if value.startswith(" ") else value
            current[key] = value.replace("\\n", "\n")
            current.setdefault("line", number)
    if set(current) & {"file", "from", "to"}:
        mutants.append(current)
    for mutant in mutants:
        for key in ("file", "from", "to"):
            if key not in mutant:
                sys.exit(f"{path}:{mutant['line']}: mutant without '{key}:'")
    return mutants


def run(command, cwd, log):
    with open(log, "w", encoding="utf-8") as out:
        return subprocess.call(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", default=os.path.join(HERE, "mutants.txt"))
    parser.add_argument("--only", action="append",
                        help="run the mutants whose file or description contains this text (repeatable)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", action="store_true", help="keep the temporary tree and its logs")
    options = parser.parse_args()

    mutants = read_mutants(options.list)
    if options.only:
        mutants = [m for m in mutants if any(text in m["file"] or text in m.get("about", "") for text in options.only)]

    work = tempfile.mkdtemp(prefix="redeye-mutation-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # stopped: still clean up
    try:
        return measure(options, mutants, work)
    finally:
        if options.keep:
            print(f"tree and logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def measure(options, mutants, work):
    source, build = os.path.join(work, "src"), os.path.join(work, "build")
    files = subprocess.check_output(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, text=True)
    for name in files.splitlines():
        if not os.path.isfile(os.path.join(ROOT, name)):
            continue
        os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), os.path.join(source, name))

    jobs = str(options.jobs)
    build_command = ["cmake", "--build", build, "-j", jobs]
    test_command = ["ctest", "--test-dir", build, "-j", jobs, "--stop-on-failure", "--timeout", "300"]
    print(f"tree copied to {source}; building", flush=True)
    if run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], work,
           os.path.join(work, "configure.log")) or run(build_command, work, os.path.join(work, "build.log")):
        sys.exit("the unmutated tree does not build (--keep keeps the logs)")
    if run(test_command, work, os.path.join(work, "test.log")):
        sys.exit("the unmutated tree fails its tests (--keep keeps test.log)")

    counts = {"killed": 0, "survived": 0, "does not build": 0, "stale": 0}
    for index, mutant in enumerate(mutants, 1):
        path = os.path.join(source, mutant["file"])
        with open(path, encoding="utf-8") as original_file:
            original = original_file.read()
        if original.count(mutant["from"]) != 1:
            verdict = "stale"  # the code changed: the 'from' text is not there exactly once
        else:
            started = time.time()
            with open(path, "w", encoding="utf-8") as mutated:
                mutated.write(original.replace(mutant["from"], mutant["to"]))
            log = os.path.join(work, f"mutant-{index}.log")
            if run(build_command, work, log):
                verdict = "does not build"
            else:
                verdict = "killed" if run(test_command, work, log) else "survived"
            with open(path, "w", encoding="utf-8") as restored:
                restored.write(original)
            verdict_time = f" ({time.time() - started:.0f} s)"
        counts[verdict] += 1
        where = f"{mutant['file']}: {mutant.get('about', mutant['to'])}"
        print(f"{index:3d} {verdict.upper():15s} {where}{verdict_time if verdict != 'stale' else ''}", flush=True)

    tried = counts["killed"] + counts["survived"]
    print(f"\n{counts['killed']} of {tried} mutants killed, {counts['survived']} survived"
          f" ({counts['does not build']} did not build, {counts['stale']} stale)")
    return 0 if counts["survived"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
