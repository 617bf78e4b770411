#!/usr/bin/python3
"""Split a traced quelto-setup run into the time its own child processes took
and the time outside them.

    walltime.py STRACE-LOG

STRACE-LOG comes from `strace -q -ttt -e
trace=execve,clone,clone3,vfork,fork,wait4,exit_group`, either attached to the
program alone (children untraced, at full speed, unnamed) or with -f and
--pidns-translation (the children traced too, which names them by their host
PIDs but slows them and the program). A child counts
from the entry of the call that created it to the return of the wait that
reaped it; threads are not children. The wall time is measured from the
program's successful execve to its exit.

When the trace has the opens too (open,openat,openat2 with -y, which names the
file each returned descriptor is), the opens of /etc/quelto/quelto.env for
reading by the program itself (not by the programs it runs) are counted.
"""
import collections
import os
import re
import sys

# "PID TIME CALL" with -f; "TIME CALL" for a single traced process.
LINE = re.compile(r"^(?:(\d+)\s+)?(\d+\.\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
RET = re.compile(r"\)\s+=\s+(-?\d+)(?:\s+/\* (\d+) in strace's PID NS \*/)?")


def ret(text):
    """The return value of a call and, across PID namespaces, the same PID as
    strace sees it; (None, None) when the call has not returned."""
    found = RET.findall(text)
    if not found:
        return None, None
    value, host = found[-1]
    return int(value), int(host) if host else None
ARGV = re.compile(r'^"([^"]*)", \[(.*?)\]')
# The descriptor an open returned and, with -y, the file it is.
OPENED = re.compile(r"\)\s+=\s+\d+<(.*)>\s*$")
ENV_FILE = "/etc/quelto/quelto.env"
WRITE_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND")


def parse(path):
    """Yields (pid, entry time, syscall, text after the name, return time)."""
    pending = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, t, rest = int(m.group(1) or 0), float(m.group(2)), m.group(3)
            if rest.startswith("+++ exited with") or rest.startswith("+++ killed by"):
                yield pid, t, "+exit", rest, t
                continue
            r = RESUMED.match(rest)
            if r:
                name = r.group(1)
                start, text = pending.pop((pid, name), (t, ""))
                yield pid, start, name, text + r.group(2), t
                continue
            c = CALL.match(rest)
            if not c:
                continue
            name, text = c.group(1), c.group(2)
            if text.endswith("<unfinished ...>"):
                pending[(pid, name)] = (t, text[: -len("<unfinished ...>")])
                continue
            yield pid, t, name, text, t


def main():
    events = list(parse(sys.argv[1]))
    tool = None
    start = end = None
    names = {}
    for pid, t, name, text, t_end in events:
        if name == "execve" and ret(text)[0] == 0:
            a = ARGV.match(text)
            if a:
                names[pid] = a.group(1)
                if tool is None and os.path.basename(a.group(1)) == "quelto-setup":
                    tool, start = pid, t_end
    if tool is None:
        sys.exit("no quelto-setup execve in the trace")

    spawned = {}  # child (as the tool sees it) -> (start, host pid)
    intervals = []
    traced_opens = False
    env_reads = 0
    for pid, t, name, text, t_end in events:
        if pid != tool:
            continue
        if name in ("open", "openat", "openat2"):
            traced_opens = True
            opened = OPENED.search(text)
            # The path may carry the machine's root in front when the tracer
            # sits outside the program's mount namespace.
            if opened and (opened.group(1) == ENV_FILE or opened.group(1).endswith(ENV_FILE)):
                if not any(flag in text for flag in WRITE_FLAGS):
                    env_reads += 1
            continue
        if name in ("clone", "clone3", "fork", "vfork"):
            if "CLONE_THREAD" in text:
                continue
            child, host = ret(text)
            if child is not None and child > 0:
                spawned[child] = (t, host if host is not None else child)
        elif name == "wait4":
            child, _ = ret(text)
            if child in spawned:
                begun, host = spawned.pop(child)
                intervals.append((begun, t_end, host))
        elif name in ("exit_group", "+exit") and end is None:
            end = t
    if end is None:
        end = max(e[4] for e in events)

    # The union of the child intervals (they do not overlap in a
    # single-threaded run, but nothing here relies on it).
    inside = 0.0
    cursor = start
    for b, e, _ in sorted(intervals):
        b, e = max(b, cursor), min(e, end)
        if e > b:
            inside += e - b
            cursor = e
    total = end - start
    # The longest stretches outside children, named by the commands around
    # them.
    gaps = []
    ordered = sorted(intervals)
    previous_end, previous = start, "(start)"
    for b, e, host in ordered + [(end, end, None)]:
        after = os.path.basename(names.get(host, "?")) if host is not None else "(exit)"
        if b > previous_end:
            gaps.append((b - previous_end, previous, after))
        if e > previous_end:
            previous_end, previous = e, after
    per = collections.defaultdict(lambda: [0.0, 0])
    for b, e, host in intervals:
        cmd = os.path.basename(names.get(host, "?"))
        per[cmd][0] += e - b
        per[cmd][1] += 1
    print("quelto-setup wall time:            %7.2f s" % total)
    print("  inside its child processes:      %7.2f s (%d processes)" % (inside, len(intervals)))
    print("  outside its child processes:     %7.3f s" % (total - inside))
    if set(per) != {"?"}:
        print("by program (time, count):")
        for cmd, (secs, n) in sorted(per.items(), key=lambda kv: -kv[1][0]):
            print("  %-16s %7.2f s  %3d" % (cmd, secs, n))
    if traced_opens:
        print("  opens of %s for reading:  %d" % (ENV_FILE, env_reads))
    print("longest stretches outside child processes:")
    for secs, before, after in sorted(gaps, reverse=True)[:5]:
        print("  %7.3f s  between %s and %s" % (secs, before, after))


if __name__ == "__main__":
    main()
