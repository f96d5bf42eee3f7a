"""quorvel_host against the library of this build (QUORVEL_HOST_LIBRARY, or
the loader's search) on a private session bus per test."""
import asyncio
import logging
import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

BINDING = Path(os.environ.get("QUORVEL_PYTHON_BINDING", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(BINDING))

import quorvel_host  # noqa: E402
from quorvel_host import _native  # noqa: E402

IDENTIFIER = "com.example.PyTest"
OBJECT_PATH = "/com/example/PyTest"


class Session:
    """A temporary home, a bundle named IDENTIFIER and a private bus."""

    def __init__(self, folder, monkeypatch):
        self.folder = folder
        self.bundle = folder / "PyTest.app"
        (self.bundle / "Contents").mkdir(parents=True)
        (self.bundle / "Contents/Info.plist").write_text(
            "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            f"<string>{IDENTIFIER}</string></dict></plist>")
        monkeypatch.setenv("HOME", str(folder))
        monkeypatch.setenv("XDG_DATA_HOME", str(folder / "data"))
        # The host's store folder, which the launcher's installation makes.
        self.store_folder = folder / "data/Ostrawick/Quorvel CC/Common"
        self.store_folder.mkdir(parents=True)
        monkeypatch.delenv("XDG_ACTIVATION_TOKEN", raising=False)
        monkeypatch.delenv("DESKTOP_STARTUP_ID", raising=False)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, text=True)
        # Printed once the daemon listens.
        self.address = self.bus.stdout.readline().strip()
        monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", self.address)

    def end_bus(self):
        if self.bus.poll() is None:
            self.bus.terminate()
            self.bus.wait(10)

    def call(self, method, *arguments):
        """Starts a call on the application's name from another process."""
        return subprocess.Popen(
            ["gdbus", "call", "--session", "--dest", IDENTIFIER, "--object-path", OBJECT_PATH,
             "--method", f"org.freedesktop.Application.{method}", *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def run_python(self, code, **environment):
        """Runs `code` in another interpreter with this package importable."""
        env = dict(os.environ, PYTHONPATH=str(BINDING), PYTHONDONTWRITEBYTECODE="1")
        env.update(environment)
        return subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)


@pytest.fixture
def session(tmp_path, monkeypatch):
    made = Session(tmp_path, monkeypatch)
    yield made
    made.end_bus()


class Links:
    """A handler that notes what it gets, and fails while `failing` > 0."""

    def __init__(self, failing=0, failure=RuntimeError):
        self.got = []
        self.failing = failing
        self.failure = failure

    def __call__(self, urls, token):
        assert isinstance(urls, list) and all(isinstance(url, str) for url in urls)
        if self.failing > 0:
            self.failing -= 1
            raise self.failure("the handler failed")
        self.got.append((urls, token))


def dispatch_until_done(receiver, process, limit=30):
    """Dispatches while `process` runs (it waits for this receiver's
    answer), and returns its output."""
    deadline = time.monotonic() + limit
    while process.poll() is None and time.monotonic() < deadline:
        ready, _, _ = select.select([receiver.fileno()], [], [], 0.05)
        if ready:
            receiver.dispatch()
    output, _ = process.communicate(timeout=5)
    return output


def test_the_first_start_gets_its_argument_links_with_its_token(session, monkeypatch):
    monkeypatch.setenv("XDG_ACTIVATION_TOKEN", "token-of-this-start")
    links = Links()
    with quorvel_host.Receiver(links, session.bundle,
                               ["host", "quorvel://first", "--new-window"]) as receiver:
        assert links.got == [(["quorvel://first"], "token-of-this-start")]
        assert receiver.fileno() >= 0
        assert receiver.bundle == str(session.bundle)


def test_a_second_start_raises_forwarded_and_the_first_gets_its_links(session):
    links = Links()
    with quorvel_host.Receiver(links, session.bundle, ["host"]) as receiver:
        second = session.run_python(
            "import quorvel_host, sys\n"
            "try:\n"
            f"    quorvel_host.Receiver(print, {str(session.bundle)!r}, ['h', 'quorvel://second'])\n"
            "except quorvel_host.Forwarded:\n"
            "    sys.exit(3)\n",
            XDG_ACTIVATION_TOKEN="token-of-the-second")
        output = dispatch_until_done(receiver, second)
        assert second.returncode == 3, output
        assert links.got == [(["quorvel://second"], "token-of-the-second")]


def test_closing_gives_up_the_name_for_the_next_start(session):
    with quorvel_host.Receiver(Links(), session.bundle, ["host"]) as receiver:
        pass
    with pytest.raises(ValueError):
        receiver.fileno()
    receiver.close()
    # Primary again, not forwarded.
    quorvel_host.Receiver(Links(), session.bundle, ["host"]).close()


@pytest.mark.parametrize("road", ["argument at the start", "Open call"])
def test_a_handler_that_raises_hands_its_links_back_for_the_next_take(session, road, caplog):
    links = Links(failing=1)
    argv = ["host", "quorvel://handed-back"] if road == "argument at the start" else ["host"]
    with caplog.at_level(logging.ERROR, logger="quorvel_host"), \
            quorvel_host.Receiver(links, session.bundle, argv) as receiver:
        if road == "Open call":
            call = session.call("Open", "['quorvel://handed-back']", "{}")
            assert "()" in dispatch_until_done(receiver, call)
        assert links.got == []
        assert links.failing == 0
        assert "the links handler failed" in caplog.text
        assert "RuntimeError: the handler failed" in caplog.text
        assert "quorvel://handed-back" not in caplog.text  # links may carry sign-in codes
        # An Activate call takes the record: the link comes again, once.
        activate = session.call("Activate", "{}")
        dispatch_until_done(receiver, activate)
        assert links.got == [(["quorvel://handed-back"], None)]


def test_a_record_that_cannot_be_read_is_told_apart_and_the_start_goes_on(session):
    (session.store_folder / "launcher.plist").write_text("not a property list")
    links = Links()
    with quorvel_host.Receiver(links, session.bundle, ["host", "quorvel://argument"]) as receiver:
        assert links.got == [(["quorvel://argument"], None)]
        assert isinstance(receiver.record_error(), quorvel_host.StoreError)


def test_links_handed_back_while_the_record_cannot_be_written_come_again(session, caplog):
    session.store_folder.rmdir()
    links = Links(failing=1)
    with caplog.at_level(logging.ERROR, logger="quorvel_host"), \
            quorvel_host.Receiver(links, session.bundle,
                                  ["host", "quorvel://kept-by-the-receiver"]) as receiver:
        assert "wait for the next take" in caplog.text
        assert receiver.record_error() is not None
        dispatch_until_done(receiver, session.call("Activate", "{}"))
        assert links.got == [(["quorvel://kept-by-the-receiver"], None)]


def test_an_interrupt_in_the_handler_ends_the_start_and_the_links_wait(session):
    with pytest.raises(KeyboardInterrupt):
        quorvel_host.Receiver(Links(failing=1, failure=KeyboardInterrupt), session.bundle,
                              ["host", "quorvel://interrupted"])
    # The name was given up, and the next start takes the record.
    links = Links()
    with quorvel_host.Receiver(links, session.bundle, ["host"]):
        assert links.got == [(["quorvel://interrupted"], None)]


def test_serve_returns_when_the_session_bus_ends(session):
    async def main(receiver):
        serving = asyncio.ensure_future(receiver.serve())
        await asyncio.sleep(0.1)
        assert not serving.done()
        session.end_bus()
        await asyncio.wait_for(serving, 10)

    with quorvel_host.Receiver(Links(), session.bundle, ["host"]) as receiver:
        asyncio.run(main(receiver))
        with pytest.raises(quorvel_host.BusError):
            receiver.dispatch()


def test_serve_hands_on_links_and_returns_when_closed(session):
    links = Links()

    async def main(receiver):
        serving = asyncio.ensure_future(receiver.serve())
        call = await asyncio.create_subprocess_exec(
            "gdbus", "call", "--session", "--dest", IDENTIFIER, "--object-path", OBJECT_PATH,
            "--method", "org.freedesktop.Application.Open", "['quorvel://served']", "{}",
            stdout=asyncio.subprocess.PIPE)
        output, _ = await asyncio.wait_for(call.communicate(), 10)
        assert output == b"()\n"
        receiver.close()
        await asyncio.wait_for(serving, 10)

    receiver = quorvel_host.Receiver(links, session.bundle, ["host"])
    asyncio.run(main(receiver))
    assert links.got == [(["quorvel://served"], None)]


def test_a_bundle_without_an_identifier_raises_invalid_argument(session, tmp_path):
    (tmp_path / "Plain.app/Contents").mkdir(parents=True)
    with pytest.raises(quorvel_host.InvalidArgument) as raised:
        quorvel_host.Receiver(Links(), tmp_path / "Plain.app", ["host"])
    assert raised.value.status_name == "QUORVEL_ERROR_INVALID_ARGUMENT"
    assert isinstance(raised.value, quorvel_host.QuorvelError)
    assert raised.value.message


STATUS_CLASSES = [
    (quorvel_host.InvalidArgument, "QUORVEL_ERROR_INVALID_ARGUMENT"),
    (quorvel_host.NoStore, "QUORVEL_ERROR_NO_STORE"),
    (quorvel_host.Locked, "QUORVEL_ERROR_LOCKED"),
    (quorvel_host.StoreError, "QUORVEL_ERROR_STORE"),
    (quorvel_host.NotRegistered, "QUORVEL_ERROR_NOT_REGISTERED"),
    (quorvel_host.BusError, "QUORVEL_ERROR_BUS"),
    (quorvel_host.NoMemory, "QUORVEL_ERROR_NO_MEMORY"),
    (quorvel_host.InvalidLink, "QUORVEL_ERROR_INVALID_LINK"),
    (quorvel_host.AlreadyReceiving, "QUORVEL_ERROR_ALREADY_RECEIVING"),
]


@pytest.mark.parametrize("error_class, name", STATUS_CLASSES)
def test_each_error_class_stands_for_the_library_status_of_its_name(error_class, name):
    assert _native.library().quorvel_status_name(error_class.status).decode() == name
    made = quorvel_host._error(error_class.status, _native.Error())
    assert type(made) is error_class
    assert made.status_name == name


def test_a_status_this_package_does_not_know_is_a_plain_quorvel_error():
    made = quorvel_host._error(999, _native.Error())
    assert type(made) is quorvel_host.QuorvelError
    assert made.status == 999


def test_forwarded_is_not_an_error():
    assert not issubclass(quorvel_host.Forwarded, quorvel_host.QuorvelError)


@pytest.mark.parametrize("script, bundle", [
    ("Host.app/Contents/MacOS/host", "Host.app"),
    ("tools/host.py", "tools"),
    ("Odd.app/MacOS/host", "Odd.app/MacOS"),
    ("Host.app/Contents/Resources/host.py", "Host.app/Contents/Resources"),
])
def test_the_default_bundle_is_the_one_around_the_main_script(tmp_path, script, bundle):
    path = tmp_path / script
    path.parent.mkdir(parents=True)
    path.write_text("import quorvel_host\nprint(quorvel_host.main_bundle())\n")
    output = subprocess.run([sys.executable, str(path)], check=True, capture_output=True,
                            text=True, env=dict(os.environ, PYTHONPATH=str(BINDING))).stdout
    assert output == f"{tmp_path / bundle}\n"


def test_a_main_script_reached_through_a_link_is_in_the_bundle_of_its_real_path(tmp_path):
    real = tmp_path / "Host.app/Contents/MacOS/host"
    real.parent.mkdir(parents=True)
    real.write_text("import quorvel_host\nprint(quorvel_host.main_bundle())\n")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin/host").symlink_to(real)
    output = subprocess.run([sys.executable, str(tmp_path / "bin/host")], check=True,
                            capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(BINDING))).stdout
    assert output == f"{tmp_path / 'Host.app'}\n"


LOADED_LIBRARY = (
    "import os, quorvel_host._native as native\n"
    "native.library()\n"
    "print(next(os.path.realpath(line.split()[-1]) for line in open('/proc/self/maps')\n"
    "           if 'libquorvel-host.so' in line))\n")


@pytest.mark.parametrize("how", ["QUORVEL_HOST_LIBRARY", "LD_LIBRARY_PATH"])
def test_the_library_is_found_as_set_in_the_environment(how):
    # The library this process loaded, by whatever way it was given.
    found = subprocess.run([sys.executable, "-c", LOADED_LIBRARY], check=True,
                           capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=str(BINDING))).stdout.strip()
    environment = dict(os.environ, PYTHONPATH=str(BINDING))
    environment.pop("QUORVEL_HOST_LIBRARY", None)
    if how == "QUORVEL_HOST_LIBRARY":
        environment[how] = found
    else:
        # The soname's link lies beside the library, in a build as installed.
        environment[how] = str(Path(found).parent)
    output = subprocess.run([sys.executable, "-c", LOADED_LIBRARY], check=True,
                            capture_output=True, text=True, env=environment).stdout
    assert output == f"{found}\n"


def test_a_library_that_cannot_be_loaded_is_named_in_the_error(tmp_path):
    environment = dict(os.environ, PYTHONPATH=str(BINDING),
                       QUORVEL_HOST_LIBRARY=str(tmp_path / "missing.so"))
    code = ("import quorvel_host\n"
            "try:\n"
            "    quorvel_host.Receiver(print, '/', ['h'])\n"
            "except quorvel_host.LibraryMissing as error:\n"
            "    print(error)\n")
    output = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                            text=True, env=environment).stdout
    assert f"cannot load {tmp_path / 'missing.so'}" in output


@pytest.mark.skipif(shutil.which("pip3") is None and shutil.which("pip") is None,
                    reason="no pip")
def test_pip_installs_the_package_without_a_network(tmp_path):
    # A copy, so that the build leaves nothing in the source folder.
    source = tmp_path / "source"
    shutil.copytree(BINDING, source, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index",
                    "--no-build-isolation", "--target", str(tmp_path / "site"), str(source)],
                   check=True, capture_output=True,
                   env=dict(os.environ, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1"))
    output = subprocess.run(
        [sys.executable, "-c", "import quorvel_host; print(quorvel_host.__file__)"],
        check=True, capture_output=True, text=True, cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH=str(tmp_path / "site"))).stdout
    assert output.startswith(str(tmp_path / "site" / "quorvel_host"))
