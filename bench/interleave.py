#!/usr/bin/env python3
"""Times commands side by side: every round runs each command once, in a
fresh random order, so that a slow spell of a shared machine falls on all of
them alike rather than on whichever ran then. Writes the times as hyperfine's
JSON export does ({"results": [{"command", "times"}]}), in seconds.

  bench/interleave.py [--prepare SHELL-COMMAND] ROUNDS JSON COMMAND...

--prepare runs a shell command before every timed run, outside the time
(bench/lib.sh's one-off setup: the destination removed, an idle second).
Each command is split as a shell would split it (no pipes: give those to
`sh -c`) and run with its output thrown away; a command that fails stops the
run. Two rounds before the timed ones warm the caches.
"""
import json
import os
import random
import shlex
import sys
import time

WARM_UP_ROUNDS = 2


def run(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"interleave.py: command failed: {shlex.join(argv)}")
    return elapsed


def main():
    args = sys.argv[1:]
    prepare = None
    if args[:1] == ["--prepare"] and len(args) > 1:
        prepare, args = args[1], args[2:]
    if len(args) < 3:
        sys.exit(__doc__)
    rounds, out, commands = int(args[0]), args[1], args[2:]
    argvs = [shlex.split(c) for c in commands]
    times = [[] for _ in commands]
    for r in range(WARM_UP_ROUNDS + rounds):
        order = list(range(len(commands)))
        random.shuffle(order)
        for i in order:
            if prepare is not None and os.system(prepare) != 0:
                sys.exit(f"interleave.py: --prepare failed: {prepare}")
            t = run(argvs[i])
            if r >= WARM_UP_ROUNDS:
                times[i].append(t)
    with open(out, "w") as f:
        json.dump({"results": [{"command": c, "times": t} for c, t in zip(commands, times)]}, f)


if __name__ == "__main__":
    main()
