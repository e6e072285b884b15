#!/usr/bin/env python3
"""Runs a command under the system call filter of a systemd unit, as systemd
would apply it: its SystemCallFilter= lines in order (the first one an allow
list, "~" entries taken out of it, later plain ones put back), groups such as
@system-service expanded by systemd-analyze, SystemCallArchitectures= for the
ABIs, and any other call ending the process with SIGSYS.

    run_under_syscall_filter.py UNIT COMMAND [ARGUMENT...]

Needs python3-seccomp (libseccomp) and systemd-analyze.
"""
import os
import subprocess
import sys

import seccomp


def syscall_groups():
    """Each group of `systemd-analyze syscall-filter` with its members."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                             check=True, capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        if not line.startswith(" "):
            current = groups.setdefault(entry, [])
        elif current is not None:
            current.append(entry)
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    calls = set()
    for name in names:
        if name.startswith("@"):
            if name in seen:
                continue
            seen.add(name)
            if name not in groups:
                sys.exit(f"run_under_syscall_filter: unknown group {name}")
            calls |= expand(groups[name], groups, seen)
        else:
            calls.add(name)
    return calls


def unit_settings(unit, key):
    values = []
    with open(unit, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line.startswith(key + "="):
                values.append(line[len(key) + 1:])
    return values


def allowed_calls(unit):
    groups = syscall_groups()
    allowed = None
    for value in unit_settings(unit, "SystemCallFilter"):
        deny = value.startswith("~")
        calls = expand(value.lstrip("~").split(), groups)
        if allowed is None:
            if deny:
                sys.exit("run_under_syscall_filter: a deny list first is not handled here")
            allowed = calls
        elif deny:
            allowed -= calls
        else:
            allowed |= calls
    if allowed is None:
        sys.exit(f"run_under_syscall_filter: {unit} has no SystemCallFilter=")
    return allowed


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    unit, command = sys.argv[1], sys.argv[2:]
    allowed = allowed_calls(unit)
    syscall_filter = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    for value in unit_settings(unit, "SystemCallArchitectures"):
        for architecture in value.split():
            if architecture == "x86":
                syscall_filter.add_arch(seccomp.Arch.X86)
            elif architecture not in ("native", "x86-64"):
                sys.exit(f"run_under_syscall_filter: architecture {architecture} is not handled here")
    for call in sorted(allowed):
        try:
            syscall_filter.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a call that none of these ABIs has
    syscall_filter.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
