#!/usr/bin/env python3
"""Differential test of the store rewrite against python3's plistlib.

Random property lists of every type are written by plistlib, in XML and in
binary, as the host's store; the real launcher then adds one request record.
plistlib must read back the original entries, with their types and values,
plus exactly that record.

Every fourth case is an XML store declared ISO-8859-1 or windows-1252
(characters outside it written as character references), as other writers
leave them: the rewrite, declared UTF-8, must keep every entry's value.
Each rewritten store must also pass xmllint.

Generated text leaves out what XML 1.0 cannot carry (control characters) and
what XML readers rewrite by rule (a carriage return becomes a line feed). A
negative zero is compared as zero: the library writes it as 0.0.

usage: plistlib_differential.py LAUNCHER_BUNDLE TARGET_PROGRAM [CASES]
"""
import datetime
import math
import os
import plistlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

EDGE_INTEGERS = [0, 1, -1, 255, 256, -128, 2**31 - 1, -2**31, 2**32, 2**63 - 1, -2**63,
                 2**63, 2**64 - 1]
EDGE_REALS = [0.0, -0.0, 0.1, 1.5, -2.5e-10, 1e300, -1e-300, 5e-324, 1.7976931348623157e308,
              math.pi, float("inf"), float("-inf")]
TEXT = "abc XYZ 019 <&>\"' \t\n é ñ ü ß 日本 \U0001F600 \u2028 ☼ € -_.:/"


def random_text(rng):
    return "".join(rng.choice(TEXT) for _ in range(rng.randrange(0, 12)))


def random_scalar(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.choice([True, False])
    if kind == 1:
        return rng.choice(EDGE_INTEGERS + [rng.randrange(-2**63, 2**64)])
    if kind == 2:
        return rng.choice(EDGE_REALS + [rng.uniform(-1e9, 1e9)])
    if kind == 3:
        # Whole seconds: the XML form of a date has no fractions.
        seconds = rng.randrange(-1_500_000_000, 1_800_000_000)
        return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=seconds)
    if kind == 4:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    return random_text(rng)


def random_value(rng, depth):
    kind = rng.randrange(10) if depth < 5 else 9
    if kind == 0:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    if kind == 1:
        return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}
    return random_scalar(rng)


def same(a, b):
    """Equality that tells Booleans from integers and compares every digit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    # A negative zero comes back as zero: the property-list library writes
    # both as 0.0. Every other real keeps its value.
    return a == b


EIGHT_BIT = ["ISO-8859-1", "windows-1252"]


def stored_bytes(value, form, encoding):
    """The store as plistlib writes it, or, given an 8-bit encoding, its XML
    re-encoded in it under a declaration that says so."""
    data = plistlib.dumps(value, fmt=form, sort_keys=False)
    if encoding is None:
        return data
    text = data.decode("utf-8").replace('encoding="UTF-8"', 'encoding="%s"' % encoding, 1)
    return text.encode(encoding, errors="xmlcharrefreplace")


def application_key(path):
    value = 5381
    for byte in path.encode():
        value = (value * 33 + byte) % 2**64
    return format(value, "x")


def wait_until_not_running(executable, seconds=20):
    """Waits for every process of this executable to end.

    The host started for one case may still run when the next case begins,
    and a running, unsandboxed host gets its URL directly instead of a record.
    """
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        running = False
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                running = running or os.readlink("/proc/%s/exe" % pid) == executable
            except OSError:
                pass
        if not running:
            return
        time.sleep(0.01)
    raise RuntimeError("%s still runs after %d s" % (executable, seconds))


def main():
    bundle, target = sys.argv[1], sys.argv[2]
    cases = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    rng = random.Random(20261216)
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        host = os.path.join(root, "Host.app")
        os.makedirs(os.path.join(host, "Contents", "MacOS"))
        host_executable = os.path.join(host, "Contents", "MacOS", "Host")
        shutil.copy(target, host_executable)
        shutil.copytree(bundle, os.path.join(host, "Contents", "Applications",
                                             "QuorvelLauncher.app"))
        launcher = os.path.join(host, "Contents", "Applications", "QuorvelLauncher.app",
                                "Contents", "MacOS", "quorvel-launcher")
        home = os.path.join(root, "home")
        store = os.path.join(home, ".local", "share", "Ostrawick", "Quorvel CC", "Common",
                             "launcher.plist")
        os.makedirs(os.path.dirname(store))
        env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        env.pop("XDG_DATA_HOME", None)
        key = application_key(host)
        for case in range(cases):
            original = {random_text(rng) + str(i): random_value(rng, 1)
                        for i in range(rng.randrange(0, 8))}
            original.pop(key, None)
            wait_until_not_running(os.path.realpath(host_executable))
            form = plistlib.FMT_XML if case % 2 == 0 else plistlib.FMT_BINARY
            encoding = EIGHT_BIT[case // 4 % 2] if case % 4 == 2 else None
            with open(store, "wb") as out:
                out.write(stored_bytes(original, form, encoding))
            url = "quorvel://case/%d" % case
            run = subprocess.run([launcher, url], env=env, capture_output=True, timeout=60)
            expected = dict(original, **{key: {"QuorvelURI": url, "QuorvelURIs": [url]}})
            try:
                with open(store, "rb") as stored:
                    back = plistlib.load(stored)
                lint = subprocess.run(["xmllint", "--noout", store], capture_output=True)
                ok = same(back, expected) and run.returncode == 0 and lint.returncode == 0
                if lint.returncode != 0:
                    back = "xmllint: %r" % lint.stderr
            except Exception as error:  # an unreadable rewrite is a failure too
                back, ok = error, False
            if not ok:
                failures += 1
                print("case %d (%s) differs:\n  wrote    %r\n  read     %r\n  launcher %r" %
                      (case, encoding or ("XML" if form == plistlib.FMT_XML else "binary"),
                       original, back, run.stdout))
    print("%d passed, %d failed" % (cases - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
