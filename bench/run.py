#!/usr/bin/env python3
"""Benchmarks of the launcher, end to end, against the floor and the tools
users run instead. Called by bench/run, which builds what it needs.

Each figure is the median of RUNS timed runs of a whole process, start to
exit. Commands that are compared run in alternation (A B A B ...) within one
invocation, and each ratio is the median of the ratios of the pairs, so a
noisy machine moves both sides of a pair alike. Peak memory is the largest
maximum resident size that wait4 reports for the process.

usage: run.py BUILD_DIR TOOLS_DIR README [RUNS]
"""
import datetime
import os
import plistlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 30
IDENTIFIER = "com.ostrawick.QuorvelLauncher"


def application_key(path):
    value = 5381
    for byte in path.encode():
        value = (value * 33 + byte) % 2**64
    return format(value, "x")


def timed(argv, env):
    """Runs one process to its end; its time in milliseconds."""
    actions = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_RDWR, 0) for fd in (0, 1, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    if status != 0:
        raise RuntimeError("%s ended with status %d" % (" ".join(argv), status))
    return elapsed


class Row:
    def __init__(self, name, argv, prepare=None, memory=False):
        self.name, self.argv, self.prepare = name, argv, prepare or (lambda: None)
        self.memory = memory
        self.times, self.peak = [], 0


PEAK_RUNS = 5


def alternate(session, rows, runs):
    """Runs the rows round by round, one run of each per round; the first
    round warms caches and is not counted. Peak memory comes from separate
    runs, started by a small process of their own."""
    for round_number in range(runs + 1):
        for row in rows:
            row.prepare()
            elapsed = timed(row.argv, session.env)
            if round_number > 0:
                row.times.append(elapsed)
    for row in rows:
        for _ in range(PEAK_RUNS if row.memory else 0):
            row.prepare()
            measured = subprocess.run([session.peak_rss] + row.argv, env=session.env,
                                      capture_output=True, check=True)
            row.peak = max(row.peak, int(measured.stdout))
    return {row.name: row for row in rows}


def median(row):
    return statistics.median(row.times)


def ratio(row, baseline):
    return statistics.median(a / b for a, b in zip(row.times, baseline.times))


class Session:
    """A temporary home with XDG folders, a private session bus, the launcher
    installed in Host.app, and a sandboxed Target.app registered for the
    scheme `sandboxed`. Everything it starts ends with it."""

    def __init__(self, build, tools):
        self.root = tempfile.mkdtemp(prefix="quorvel-bench-")
        home = os.path.join(self.root, "home")
        data = os.path.join(home, ".local", "share")
        self.host = os.path.join(self.root, "Host.app")
        self.host_program = os.path.join(self.host, "Contents", "MacOS", "Host")
        prefix = os.path.join(self.host, "Contents", "Applications")
        self.launcher = os.path.join(prefix, "QuorvelLauncher.app", "Contents", "MacOS",
                                     "quorvel-launcher")
        self.target = os.path.join(self.root, "Apps", "Target.app")
        self.target_program = os.path.join(self.target, "Contents", "MacOS", "Target")
        self.host_store = os.path.join(data, "Ostrawick", "Quorvel CC", "Common", "launcher.plist")
        self.group_store = os.path.join(data, "group-containers", "group.com.ostrawick.quorvel",
                                        "launcher.plist")
        for program in (self.host_program, self.target_program):
            os.makedirs(os.path.dirname(program))
            shutil.copy(os.path.join(tools, "tiny_target"), program)
        os.makedirs(os.path.dirname(self.host_store))
        os.makedirs(os.path.dirname(self.group_store), mode=0o700)
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        # What users run instead: a desktop entry that starts the same target.
        os.makedirs(os.path.join(data, "applications"))
        with open(os.path.join(data, "applications", "bench-target.desktop"), "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Bench target\nNoDisplay=true\n"
                        "Exec=%s %%u\nMimeType=x-scheme-handler/quorvel;\n" % self.host_program)
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "mimeapps.list"), "w") as defaults:
            defaults.write("[Default Applications]\nx-scheme-handler/quorvel=bench-target.desktop\n")
        bus = os.path.join(self.root, "bus")
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_DATA_DIRS="/usr/share",
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_STATE_HOME=os.path.join(home, ".local", "state"),
                        XDG_CURRENT_DESKTOP="X-Generic", DISPLAY=":quorvel-bench",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        self.env.pop("XDG_RUNTIME_DIR", None)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                     "--address=unix:path=" + bus], env=self.env,
                                    stderr=subprocess.DEVNULL)
        while not os.path.exists(bus):
            time.sleep(0.01)
        self.running_host = None
        self.extra = []
        self.peak_rss = os.path.join(tools, "peak_rss")

    def processes_of(self, program):
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid) == program:
                    pids.append(int(pid))
            except OSError:
                pass
        return pids

    def start(self, program):
        child = subprocess.Popen([program], env=dict(self.env, QUORVEL_BENCH_STAY="1"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while child.pid not in self.processes_of(program):
            time.sleep(0.001)
        return child

    def host_not_running(self):
        if self.running_host:
            self.running_host.kill()
            self.running_host.wait()
            self.running_host = None
        while self.processes_of(self.host_program):
            time.sleep(0.001)

    def host_running(self):
        if not self.running_host:
            self.running_host = self.start(self.host_program)
        # Instances started by earlier runs with a URL end by themselves.
        while self.processes_of(self.host_program) != [self.running_host.pid]:
            time.sleep(0.001)

    def write_store(self, path, entries, form, registry=None):
        root = {application_key("/nowhere/App%d.app" % i): {"QuorvelURI": "quorvel://entry/%d" % i}
                for i in range(entries)}
        if registry:
            root["scheme_register"] = registry
        with open(path, "wb") as out:
            plistlib.dump(root, out, fmt=form)
        return path

    def restore(self, pristine, store):
        shutil.copyfile(pristine, store)
        # Written back now, so that the kernel does not write the copy while
        # the next run is timed.
        os.sync()

    def add_processes(self, count):
        program = os.path.join(self.root, "extra")
        if not os.path.exists(program):
            shutil.copy(self.host_program, program)
        for _ in range(count):
            self.extra.append(subprocess.Popen([program], env=dict(self.env, QUORVEL_BENCH_STAY="1")))

    def close(self):
        for child in self.extra:
            child.kill()
        for child in self.extra:
            child.wait()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid).startswith(self.root + "/"):
                    os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        self.bus.kill()
        self.bus.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def end_to_end(session, tools, runs):
    url = "quorvel://x"
    host_store = session.write_store(session.host_store + ".1k", 8, plistlib.FMT_XML)
    registry = {"sandboxed": {"URL": session.target, "Sandbox": True}}
    group_store = session.write_store(session.group_store + ".1k", 8, plistlib.FMT_XML, registry)
    session.restore(group_store, session.group_store)
    running_target = session.start(session.target_program)

    def recorded():
        session.restore(host_store, session.host_store)
        session.host_not_running()

    def direct():
        session.host_running()

    def warm():
        session.restore(group_store, session.group_store)

    # The store floor rewrites a copy of the recorded launch's store, in the
    # same folder, written back to the disk before each run as that one is.
    floor_store = os.path.join(os.path.dirname(session.host_store), "floor.plist")

    def store_floor():
        session.restore(host_store, floor_store)

    rows = alternate(session, [
        Row("floor (posix_spawn of the target)", [os.path.join(tools, "floor"), session.host_program, url],
            memory=True),
        Row("bus floor (bus name, then posix_spawn)",
            [os.path.join(tools, "bus_floor"), session.host_program, url], memory=True),
        Row("store floor (bus floor, then a durable rewrite)",
            [os.path.join(tools, "store_floor"), floor_store, session.host_program, url],
            store_floor, memory=True),
        Row("recorded launch", [session.launcher, url], recorded, memory=True),
        Row("direct delivery", [session.launcher, url], direct, memory=True),
        Row("warm recorded launch", [session.launcher, "sandboxed://x"], warm, memory=True),
        Row("gio open", [shutil.which("gio"), "open", url]),
        Row("xdg-open", [shutil.which("xdg-open"), url]),
    ], runs)
    running_target.kill()
    running_target.wait()
    session.host_not_running()
    return rows


GAPPLICATION_ID = "org.example.QuorvelGApplicationHost"


def running_application(session, build, tools, runs):
    """A link to a running application: the time from the launcher's start
    until the running instance holds the URL. The same GApplication host
    gets it over the bus (its identifier in its Info.plist) and by a second
    process that GApplication forwards to it (no identifier), and from the
    Open floor (a program that takes a name and makes the one Open call), in
    alternation. Returns the series and the medians of the pairs' ratios to
    the second process and to the Open floor."""
    bundle = os.path.join(session.root, "Apps", "GHost.app")
    program = os.path.join(bundle, "Contents", "MacOS", "GHost")
    os.makedirs(os.path.dirname(program))
    shutil.copy(os.path.join(build, "quorvel-gapplication-host"), program)
    info = os.path.join(bundle, "Contents", "Info.plist")
    with open(session.group_store, "wb") as out:
        plistlib.dump({"scheme_register": {"gapp": {"URL": bundle, "Sandbox": False}}}, out)
    log = os.path.join(session.root, "ghost.log")
    env = dict(session.env, QUORVEL_DEMO_HOST_LOG=log)
    running = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    named = {"CFBundleIdentifier": GAPPLICATION_ID}

    def owned():
        return subprocess.run(["dbus-send", "--session", "--print-reply",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner", "string:" + GAPPLICATION_ID],
                              env=env, capture_output=True, text=True).stdout.count("true") > 0

    while not owned():
        time.sleep(0.01)

    open_floor = os.path.join(tools, "open_floor")
    object_path = "/" + GAPPLICATION_ID.replace(".", "/")

    def held(url, floor=False):
        start = time.perf_counter_ns()
        argv = [open_floor, GAPPLICATION_ID, object_path, url] if floor else [session.launcher, url]
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
        needle = "opened %s " % url
        while True:
            with open(log) as lines:
                if needle in lines.read():
                    return (time.perf_counter_ns() - start) / 1e6
            time.sleep(0.0002)

    floor_road = "Open floor (bus name, then one Open call)"
    series = {floor_road: [], "over the bus": [], "by a second process": []}
    for round_number in range(runs + 1):
        pair = {}
        for road, settings in ((floor_road, named), ("over the bus", named),
                               ("by a second process", {})):
            with open(info, "wb") as out:
                plistlib.dump(settings, out)
            pair[road] = held("gapp://bench/%d/%s" % (round_number, road.split(" (")[0].replace(" ", "-")),
                              floor=road == floor_road)
        if round_number > 0:
            for road, elapsed in pair.items():
                series[road].append(elapsed)
    running.terminate()
    running.wait()
    ratios = {}
    for road, times in series.items():
        ratios[road] = (statistics.median(a / b for a, b in zip(times, series["by a second process"])),
                        statistics.median(a / b for a, b in zip(times, series[floor_road])))
    return series, ratios


def table_running_application(result):
    series, ratios = result
    lines = ["**A link to a running application** (GApplication host; start until "
             "the running instance holds the URL)", "",
             "| road | median | vs second process | vs Open floor |", "|---|---:|---:|---:|"]
    for road, times in series.items():
        lines.append("| %s | %.2f ms | %.2f× | %.2f× |" % (
            road, statistics.median(times), ratios[road][0], ratios[road][1]))
    return "\n".join(lines) + "\n"


# The largest store runs a tenth as often, and without plistutil, whose XML
# reader takes minutes there.
LARGEST_STORE = 1000000


def store_sizes(session, runs):
    results = []
    plistutil = shutil.which("plistutil")
    for entries in (10, 1000, 10000, 100000, LARGEST_STORE):
        for form, label in ((plistlib.FMT_XML, "XML"), (plistlib.FMT_BINARY, "binary")):
            pristine = session.write_store(session.host_store + ".pristine", entries, form)

            def prepare(pristine=pristine):
                session.restore(pristine, session.host_store)
                session.host_not_running()

            # plistutil copies an XML file to XML without reading it, so an XML
            # store is converted to binary: the library's XML reader and a writer.
            compared = [Row("launcher", [session.launcher, "quorvel://x"], prepare, memory=True)]
            if entries < LARGEST_STORE:
                # It writes a real file beside the store, as the launcher does:
                # a large write costs more than one to /dev/null.
                compared.append(Row("plistutil", [plistutil, "-i", pristine, "-o",
                                                  session.host_store + ".out",
                                                  "-f", "bin" if form == plistlib.FMT_XML else "xml"]))
            rows = alternate(session, compared,
                             max(3, runs // 10) if entries == LARGEST_STORE else runs)
            results.append((entries, label, rows["launcher"], rows.get("plistutil"),
                            os.path.getsize(pristine)))
    return results


def running_applications(session, tools, runs):
    store = session.write_store(session.host_store + ".1k", 8, plistlib.FMT_XML)
    results = []
    added = 0
    for extra in (0, 1000, 5000):
        session.add_processes(extra - added)
        added = extra

        def prepare():
            session.restore(store, session.host_store)
            session.host_not_running()

        rows = alternate(session, [
            Row("floor", [os.path.join(tools, "floor"), session.host_program, "quorvel://x"]),
            Row("launcher", [session.launcher, "quorvel://x"], prepare),
        ], runs)
        results.append((extra, rows["launcher"], rows["floor"]))
    return results


def table_end_to_end(e2e):
    floor = e2e["floor (posix_spawn of the target)"]
    bus_floor = e2e["bus floor (bus name, then posix_spawn)"]
    store_floor = e2e["store floor (bus floor, then a durable rewrite)"]
    gio = e2e["gio open"]
    lines = ["**End to end** (process start to exit; ratios are medians of alternating pairs)", "",
             "| command | median | vs floor | vs bus floor | vs store floor | vs `gio open` "
             "| peak RSS |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for row in e2e.values():
        lines.append("| %s | %.2f ms | %.2f× | %.2f× | %.2f× | %.2f× | %s |" % (
            row.name, median(row), ratio(row, floor), ratio(row, bus_floor),
            ratio(row, store_floor), ratio(row, gio),
            "%.2f MiB" % (row.peak / 1024) if row.memory else "—"))
    return "\n".join(lines) + "\n"


def table(e2e, sizes, processes):
    lines = [table_end_to_end(e2e).rstrip("\n")]
    lines += ["", "**Store size** (recorded launch; `plistutil` converting the same file: a binary "
              "store to XML, an XML store to binary, since it copies XML to XML unread)", "",
              "| entries | form | file | launcher | plistutil | ratio | launcher per entry "
              "| peak RSS | RSS / file |",
              "|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for entries, form, launcher, plistutil, size in sizes:
        lines.append("| %d | %s | %.1f MiB | %.2f ms | %s | %s | %.2f µs | %.1f MiB | %.1f× |" % (
            entries, form, size / 2**20, median(launcher),
            "%.2f ms" % median(plistutil) if plistutil else "—",
            "%.2f×" % ratio(launcher, plistutil) if plistutil else "—",
            median(launcher) * 1000 / entries, launcher.peak / 1024,
            launcher.peak * 1024 / size))
    rows = {(entries, form): (launcher, plistutil) for entries, form, launcher, plistutil, _ in sizes}
    growth = []
    for form in ("XML", "binary"):
        large, small = rows[(100000, form)], rows[(10000, form)]
        growth.append("%s %.1f× (plistutil %.1f×)" % (
            form, median(large[0]) / median(small[0]), median(large[1]) / median(small[1])))
    largest = []
    for form in ("XML", "binary"):
        large, small = rows[(LARGEST_STORE, form)], rows[(100000, form)]
        largest.append("%s %.1f×" % (form, median(large[0]) / median(small[0])))
    lines += ["", "From 10,000 to 100,000 entries (10× the entries) the launcher's time grows " +
              " and ".join(growth) + "; from 100,000 to 1,000,000, " + " and ".join(largest) + "."]
    lines += ["", "**Running applications** (recorded launch with extra processes of the user)", "",
              "| extra processes | launcher | floor | vs floor |", "|---:|---:|---:|---:|"]
    for extra, launcher, floor_row in processes:
        lines.append("| %d | %.2f ms | %.2f ms | %.2f× |" % (
            extra, median(launcher), median(floor_row), ratio(launcher, floor_row)))
    return "\n".join(lines) + "\n"


def chart(e2e, svg, data_file):
    with open(data_file, "w") as out:
        for row in e2e.values():
            out.write('"%s" %.3f\n' % (row.name.split(" (")[0], median(row)))
    script = """
set terminal svg size 720,360 font 'sans,12' background '#ffffff'
set output '%s'
set title 'End to end, median of %d runs (ms, lower is better)'
set style fill solid 0.8 border -1
set boxwidth 0.6
set yrange [0:*]
set grid ytics
set xtics rotate by -20 scale 0
unset key
plot '%s' using 0:2:xtic(1) with boxes lc rgb '#3b6ea8', \
     '' using 0:2:(sprintf('%%.2f', $2)) with labels offset 0,0.7
""" % (svg, RUNS, data_file)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def update_readme(readme, text):
    begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
    with open(readme) as source:
        content = source.read()
    if begin not in content:
        return
    head, rest = content.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(readme, "w") as out:
        out.write(head + begin + "\n" + text + end + tail)


def main():
    build, tools, readme = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else RUNS
    session = Session(build, tools)
    try:
        if os.environ.get("QUORVEL_BENCH_ONLY") == "running-application":
            print(table_running_application(running_application(session, build, tools, runs)))
            return
        e2e = end_to_end(session, tools, runs)
        running = running_application(session, build, tools, runs)
        if os.environ.get("QUORVEL_BENCH_ONLY") == "end-to-end":
            print(table_end_to_end(e2e) + "\n" + table_running_application(running))
            return
        sizes = store_sizes(session, runs)
        processes = running_applications(session, tools, runs)
    finally:
        session.close()
    heading = "Measured %s on %d cores (%s), %d runs per figure.\n\n" % (
        datetime.date.today().isoformat(), os.cpu_count(), cpu_model(), runs)
    text = heading + table(e2e, sizes, processes) + "\n" + table_running_application(running)
    print(text)
    bench = os.path.dirname(os.path.abspath(__file__))
    chart(e2e, os.path.join(bench, "end-to-end.svg"), os.path.join(tools, "end-to-end.dat"))
    with open(os.path.join(bench, "results.md"), "w") as out:
        out.write(text)
    update_readme(readme, text + "\n![End to end](bench/end-to-end.svg)\n")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    main()
