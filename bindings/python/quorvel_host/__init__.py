"""Receive links from the Quorvel launcher in a Python host application.

    import quorvel_host

    def open_links(urls, token):
        ...  # raise a window with the token, open the URLs

    try:
        receiver = quorvel_host.Receiver(open_links)
    except quorvel_host.Forwarded:
        raise SystemExit(0)  # the running instance has the links
    with receiver:
        asyncio.run(receiver.serve())

The receiver keeps the application's single instance on the session bus:
the first start owns the application's name and gets every link, by
whatever road it came (its own arguments, Open calls from the launcher and
from later starts, the request record on each broadcast), in `on_links`; a
later start hands its links to the first and raises Forwarded.

A thin layer over libquorvel-host (loaded with ctypes from
QUORVEL_HOST_LIBRARY when set, else as libquorvel-host.so.0 through the
dynamic loader, which honours LD_LIBRARY_PATH). Use a receiver from one
thread at a time.
"""
from __future__ import annotations

import asyncio
import ctypes
import logging
import os
import sys
from typing import Callable, Optional, Sequence, Union

from . import _native
from ._native import LibraryMissing

__all__ = [
    "Receiver",
    "Forwarded",
    "QuorvelError",
    "InvalidArgument",
    "NoStore",
    "Locked",
    "StoreError",
    "NotRegistered",
    "BusError",
    "NoMemory",
    "InvalidLink",
    "AlreadyReceiving",
    "LibraryMissing",
    "main_bundle",
]

logger = logging.getLogger("quorvel_host")

_OK = 0
_FORWARDED = 8


class Forwarded(Exception):
    """Another instance of the application runs and now has this start's
    links (none were sent when there were none). Not an error: the caller
    ends. Not a QuorvelError, so that `except QuorvelError` catches only
    failures."""


class QuorvelError(Exception):
    """A status of libquorvel-host other than success.

    `status` is the library's number, `status_name` its name
    ("QUORVEL_ERROR_BUS"), `message` the library's message."""

    status = -1

    def __init__(self, status: int, status_name: str, message: str):
        super().__init__(message)
        self.status = status
        self.status_name = status_name
        self.message = message


class InvalidArgument(QuorvelError):
    """An argument is missing or malformed; also a bundle without a usable
    CFBundleIdentifier, which gives the application no name on the bus."""

    status = 1


class NoStore(QuorvelError):
    """The store has no place: no data folder, or no group container."""

    status = 2


class Locked(QuorvelError):
    """Another program held the store's lock for too long; try again later."""

    status = 3


class StoreError(QuorvelError):
    """The store could not be read, kept or written."""

    status = 4


class NotRegistered(QuorvelError):
    """The scheme has no registration to remove."""

    status = 5


class BusError(QuorvelError):
    """The session bus cannot be reached, or it closed: a receiver that
    raises it from dispatch() is done."""

    status = 6


class NoMemory(QuorvelError):
    """Memory ran out in the library."""

    status = 7


class InvalidLink(QuorvelError):
    """An argument meant as a link is not a URI reference; nothing was
    handed on or forwarded. Pass only the arguments meant as links."""

    status = 9


class AlreadyReceiving(QuorvelError):
    """This process already holds the application's receiver."""

    status = 10


_ERRORS = {cls.status: cls for cls in (InvalidArgument, NoStore, Locked, StoreError,
                                       NotRegistered, BusError, NoMemory, InvalidLink,
                                       AlreadyReceiving)}


def _error(status: int, error: _native.Error) -> QuorvelError:
    name = _native.library().quorvel_status_name(status).decode("ascii", "replace")
    message = error.message.decode("utf-8", "replace") or name
    return _ERRORS.get(status, QuorvelError)(status, name, message)


def main_bundle() -> str:
    """The bundle around the main script: <bundle> when the script lies in
    <bundle>/Contents/MacOS, else the script's folder. The script is
    __main__'s file (a `python -m` module's too), else sys.argv[0].
    ValueError when there is none, as in an interactive interpreter."""
    main = sys.modules.get("__main__")
    script = getattr(main, "__file__", None)
    if not script and sys.argv and sys.argv[0] not in ("", "-c", "-"):
        script = sys.argv[0]
    if not script or not os.path.isfile(script):
        raise ValueError("no main script to find the bundle from: give the bundle")
    folder = os.path.dirname(os.path.realpath(script))
    contents = os.path.dirname(folder)
    if os.path.basename(folder) == "MacOS" and os.path.basename(contents) == "Contents":
        return os.path.dirname(contents)
    return folder


LinksHandler = Callable[[list, Optional[str]], object]


class Receiver:
    """This process as the application's single instance, and every link
    sent to it.

    `on_links(urls, token)` gets the links of one road, oldest first, as a
    list of str, with the desktop's activation token that came with them
    (pass it on when raising a window) or None. It runs inside the calls
    that hand links on: this constructor (this start's own links from
    `argv`, then what waited in the record), dispatch() and serve().

    A handler that raises hands its links back: they are put back at the
    front of the request record and come again, oldest first, at the
    receiver's next take (the next broadcast or activation). The exception
    is logged on the "quorvel_host" logger and the receiver goes on, so that
    one bad link neither stops a host from starting nor ends its loop. A
    KeyboardInterrupt or SystemExit, after the links are put back, is raised
    again from the call that ran the handler.

    `bundle` is the application bundle whose CFBundleIdentifier names the
    application on the bus, and whose record is taken; by default the bundle
    around the main script (see main_bundle()). `argv` is read as sys.argv
    is, program first; by default sys.argv. Every entry after the program
    that is not empty and does not start with '-' is one of this start's
    links, with a scheme or without: a host with arguments of its own passes
    [sys.argv[0], *links]. One that is no URI reference raises InvalidLink,
    and nothing is handed on or forwarded.

    Raises Forwarded when another instance runs (this start's links are then
    its), a QuorvelError subclass on failure (nothing is then handed on),
    LibraryMissing when libquorvel-host cannot be loaded.
    """

    def __init__(self, on_links: LinksHandler, bundle: Union[str, os.PathLike, None] = None,
                 argv: Optional[Sequence[Union[str, bytes]]] = None):
        if not callable(on_links):
            raise TypeError("on_links must be callable")
        library = _native.library()
        self._library = library
        self._on_links = on_links
        self._receiver = None
        self._host = None
        self._serving = None
        self._interrupt = None
        self._starting = None
        self._bundle = os.fsencode(os.path.abspath(main_bundle() if bundle is None else bundle))
        arguments = [os.fsencode(a) for a in (sys.argv if argv is None else argv)]
        # Kept as long as the receiver: the library calls it until freed.
        self._callback = _native.LINKS_CALLBACK(self._deliver)

        error = _native.Error()
        host = ctypes.c_void_p()
        status = library.quorvel_host_new(None, ctypes.byref(host), ctypes.byref(error))
        if status != _OK:
            raise _error(status, error)
        self._host = host
        # The library fills it before the handler first runs, so that links
        # can be handed back from inside the constructor too.
        receiver = ctypes.c_void_p()
        self._starting = receiver
        status = library.quorvel_receiver_new(
            host, self._bundle, len(arguments), _native.c_strings(arguments), self._callback,
            None, ctypes.byref(receiver), ctypes.byref(error))
        self._starting = None
        if status != _OK:
            self.close()
            self._raise_interrupt()
            if status == _FORWARDED:
                raise Forwarded("another instance runs and has this start's links")
            raise _error(status, error)
        self._receiver = receiver
        if self._interrupt is not None:
            # The start is abandoned: the name goes, the links wait in the record.
            self.close()
            self._raise_interrupt()

    @property
    def bundle(self) -> str:
        """The bundle this receiver serves."""
        return os.fsdecode(self._bundle)

    def fileno(self) -> int:
        """A descriptor that is readable whenever dispatch() has work: it
        only ever waits to read, so any loop can watch it once. -1 when
        there is no session bus (the links of the start were handed on, and
        nothing more will come)."""
        return self._library.quorvel_receiver_poll_fd(self._open())

    def dispatch(self) -> None:
        """Hands on what the bus has sent, without waiting. Raises BusError
        once the bus has closed, or when there is none: the receiver is then
        done. Another QuorvelError when a take failed: its URLs keep waiting
        for the next broadcast, and the receiver goes on."""
        error = _native.Error()
        status = self._library.quorvel_receiver_dispatch(self._open(), ctypes.byref(error))
        self._raise_interrupt()
        if status != _OK:
            raise _error(status, error)

    def record_error(self) -> Optional[QuorvelError]:
        """How the receiver's last use of its request record went: None, or
        the error (a store locked by another program, unreadable, or not
        writable). A record that cannot be taken stops neither the start nor
        the receiver: it keeps waiting and is tried again at the next take,
        and links handed back that it could not take stay with the receiver
        meanwhile."""
        error = _native.Error()
        status = self._library.quorvel_receiver_record_status(self._open(), ctypes.byref(error))
        return None if status == _OK else _error(status, error)

    async def serve(self) -> None:
        """Dispatches on the running asyncio loop until the session bus goes
        away (at once without a bus) or close() is called. A failed take is
        logged on the "quorvel_host" logger; its URLs keep waiting."""
        loop = asyncio.get_running_loop()
        descriptor = self.fileno()
        if descriptor < 0:
            return
        ended = loop.create_future()

        def ready():
            try:
                self.dispatch()
            except BusError:
                if not ended.done():
                    ended.set_result(None)
            except QuorvelError as error:
                logger.warning("%s", error)
            except BaseException as error:  # pragma: no cover - a SystemExit from a handler
                if not ended.done():
                    ended.set_exception(error)

        loop.add_reader(descriptor, ready)
        self._serving = (loop, descriptor, ended)
        try:
            await ended
        finally:
            self._stop_serving()

    def close(self) -> None:
        """Gives up the name and frees the receiver; a serve() in progress
        returns. Closing twice is fine."""
        self._stop_serving()
        if self._receiver is not None:
            self._library.quorvel_receiver_free(self._receiver)
            self._receiver = None
        if self._host is not None:
            self._library.quorvel_host_free(self._host)
            self._host = None

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self):
        if getattr(self, "_library", None) is not None:
            self.close()

    def _open(self):
        if self._receiver is None:
            raise ValueError("the receiver is closed")
        return self._receiver

    def _stop_serving(self):
        if self._serving is None:
            return
        loop, descriptor, ended = self._serving
        self._serving = None
        loop.remove_reader(descriptor)
        if not ended.done():
            ended.set_result(None)

    def _raise_interrupt(self):
        interrupt, self._interrupt = self._interrupt, None
        if interrupt is not None:
            raise interrupt

    # Called by the library. Nothing may escape into C: whatever the
    # handler raises is caught here, and its links go back to the record.
    def _deliver(self, urls, count, token, _user_data):
        links = []
        try:
            links = [urls[i].decode("utf-8", "surrogateescape") for i in range(count)]
            self._on_links(links, None if token is None else token.decode("utf-8", "replace"))
        except BaseException as failure:
            not_put_back = self._put_back(urls, count)
            if not_put_back is not None:
                # They are lost unless someone reads them here.
                logger.error("the links handler failed, and its links could not be put back "
                             "(%s): %s", not_put_back, " ".join(links), exc_info=failure)
            elif isinstance(failure, Exception):
                # Without the links, which may carry sign-in codes.
                logger.error("the links handler failed; its %d link(s) wait for the next take",
                             count, exc_info=failure)
            if not isinstance(failure, Exception) and self._interrupt is None:
                self._interrupt = failure

    def _put_back(self, urls, count):
        """Hands the links back to the record; the library's message when
        that fails, else None."""
        error = _native.Error()
        receiver = self._receiver if self._receiver is not None else self._starting
        status = self._library.quorvel_receiver_put_back(receiver, urls, count,
                                                         ctypes.byref(error))
        if status == _OK:
            return None
        return error.message.decode("utf-8", "replace") or str(status)
