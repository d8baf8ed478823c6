#!/usr/bin/python3
"""Runs the commands that the README shows for the client, so that the README cannot drift.

The shell blocks (fenced as ```sh) of the sections named in SECTIONS are run in order, as written, by
one bash process with errexit and pipefail: each command must succeed. They run in a private network
namespace, so the documented fixed ports (8080, 9292, ...) are those of its own loopback interface and
never meet another server on this machine, and nothing can leave the machine. HOME is a fresh
directory; "$PWD/build/default/" in a command is the build tree under test.

  readme_test.py SOURCE_DIR BUILD_DIR

Exit 0 when every command succeeded and the output holds what the README says it shows; 1 otherwise;
77 (skipped) where no network namespace can be made.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SECTIONS = [
    "The client: first steps",
    "Ports of the default configuration",
    "Backups: ostrel-backup",
    "A directory-only configuration",
    "Assertion tests",
    "What ostrel does not do",
]

# Texts the README quotes from the output of its commands.
EXPECTED = [
    ">>> generating development certificate",
    "activate it with 'ostrel config use demo'",
    ">>> imported 6 objects and 5 relations, 0 rejected",
    '"check": true',
    ">>> exported 6 objects and 5 relations",
    'handler="/api/v3/directory/object/{object_type}/{object_id}"',
    "is locked by another process (such as a running ostreld)",
    "Using configuration \"directory-only\"",
]

SKIP = 77


def sections(text):
    """Maps each "## " heading to the shell blocks of its section, in order."""
    out, current = {}, None
    fence = None  # the lines of the open shell block; [] also stands for an open block of another kind
    shell = False
    for line in text.splitlines():
        if fence is not None:
            if line.startswith("```"):
                if shell and current is not None:
                    out[current].append("\n".join(fence))
                fence = None
            else:
                fence.append(line)
            continue
        if line.startswith("```"):
            fence, shell = [], line.strip() == "```sh"
        elif line.startswith("## "):
            current = line[3:].strip()
            out.setdefault(current, [])
    return out


def script(source, build, blocks):
    lines = [
        "set -euo pipefail",
        "export PS4='+ readme: '",
        "readlink /proc/self/ns/net > \"$HOME/.netns\"",
        "ip link set lo up",
        "set -x",
    ]
    for b in blocks:
        lines.append(b.replace("$PWD/build/default/", build.rstrip("/") + "/"))
    return "\n".join(lines) + "\n"


def kill_namespace(netns):
    """Ends every process left in the namespace (servers the engine started on their own)."""
    if not netns:
        return
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/ns/net") == netns:
                os.kill(int(pid), signal.SIGKILL)
        except (OSError, ProcessLookupError):
            pass


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        found = sections(f.read())
    blocks = []
    for name in SECTIONS:
        if name not in found:
            print(f"FAIL: the README has no section \"## {name}\"")
            return 1
        blocks.extend(found[name])
    if len(blocks) < 5:
        print(f"FAIL: only {len(blocks)} shell blocks in the client sections")
        return 1

    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        print("SKIP: no network namespace can be made here (unshare -n failed)")
        return SKIP
    try:
        socket.getaddrinfo("localhost", None)
    except OSError as e:
        print(f"SKIP: the name localhost does not resolve here ({e}); the README's commands dial the client's "
              "default addresses, such as localhost:9292")
        return SKIP
    if shutil.which("ip") is None:
        print("SKIP: the loopback interface of the namespace is brought up with ip, which is not installed "
              "(Debian's iproute2; scripts/setup test installs it)")
        return SKIP

    home = tempfile.mkdtemp(prefix="ostrel-readme-")
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("OSTREL_") or k.startswith("CONTAINER") or k.startswith("XDG_")
                   or k in ("DOCKER_HOST", "NO_COLOR", "HOME"))}
    env["HOME"] = home
    path = os.path.join(home, "readme.sh")
    with open(path, "w", encoding="utf-8") as f:
        f.write(script(source, build, blocks))
    started = time.monotonic()
    # The output goes to a file, not a pipe: processes the commands leave behind (the engine, its
    # servers) keep their copy of it open, and the end of bash is what ends the run.
    log_path = os.path.join(home, "readme.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(["unshare", "-n", "/bin/bash", path], cwd=source, env=env, start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    timed_out = False
    try:
        proc.wait(timeout=420)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    netns = ""
    try:
        with open(os.path.join(home, ".netns"), encoding="utf-8") as f:
            netns = f.read().strip()
    except OSError:
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    kill_namespace(netns)
    with open(log_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if timed_out:
        text += "\nreadme_test: timed out\n"
    missing = [e for e in EXPECTED if e not in text]
    ok = proc.returncode == 0 and not missing and "\x1b[" not in text
    shutil.rmtree(home, ignore_errors=True)
    if not ok:
        print(text)
        if proc.returncode != 0:
            print(f"FAIL: the README's commands ended with status {proc.returncode}")
        for e in missing:
            print(f"FAIL: the output lacks {e!r}")
        if "\x1b[" in text:
            print("FAIL: colour codes in output that is no terminal")
        return 1
    print(f"readme: the shell blocks of {len(SECTIONS)} sections ran in {time.monotonic() - started:.1f}s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
