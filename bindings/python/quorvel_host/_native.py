"""libquorvel-host through ctypes: its prototypes, loaded once, on first use.

Nothing here is public; quorvel_host wraps it.
"""
import ctypes
import os
import threading

# The soname: the dynamic loader finds it as it finds any library, through
# LD_LIBRARY_PATH, the rpath-less cache and the system folders.
SONAME = "libquorvel-host.so.0"

ERROR_MESSAGE_SIZE = 1024


class Error(ctypes.Structure):
    """quorvel_error: the status again, and a message cut to fit."""

    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * ERROR_MESSAGE_SIZE)]


LINKS_CALLBACK = ctypes.CFUNCTYPE(
    None, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p
)

_lock = threading.Lock()
_library = None


class LibraryMissing(OSError):
    """The library could not be loaded, or is older than this package."""


def _declare(library):
    status = ctypes.c_int
    handle = ctypes.c_void_p
    error = ctypes.POINTER(Error)
    prototypes = {
        "quorvel_host_version": (ctypes.c_char_p, []),
        "quorvel_status_name": (ctypes.c_char_p, [status]),
        "quorvel_host_new": (status, [ctypes.c_char_p, ctypes.POINTER(handle), error]),
        "quorvel_host_free": (None, [handle]),
        "quorvel_receiver_new": (
            status,
            [
                handle,
                ctypes.c_char_p,
                ctypes.c_int,
                ctypes.POINTER(ctypes.c_char_p),
                LINKS_CALLBACK,
                ctypes.c_void_p,
                ctypes.POINTER(handle),
                error,
            ],
        ),
        "quorvel_receiver_poll_fd": (ctypes.c_int, [handle]),
        "quorvel_receiver_dispatch": (status, [handle, error]),
        "quorvel_receiver_put_back": (
            status, [handle, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, error]
        ),
        "quorvel_receiver_record_status": (status, [handle, error]),
        "quorvel_receiver_free": (None, [handle]),
    }
    for name, (result, arguments) in prototypes.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise LibraryMissing(
                f"{library._name} has no {name}: libquorvel-host 0.2 or later is needed"
            ) from None
        function.restype = result
        function.argtypes = arguments
    return library


def library():
    """The loaded library: QUORVEL_HOST_LIBRARY when set, else the soname."""
    global _library
    with _lock:
        if _library is None:
            name = os.environ.get("QUORVEL_HOST_LIBRARY") or SONAME
            try:
                loaded = ctypes.CDLL(name)
            except OSError as error:
                raise LibraryMissing(
                    f"cannot load {name}: {error}; install libquorvel-host, or set "
                    "LD_LIBRARY_PATH or QUORVEL_HOST_LIBRARY"
                ) from None
            _library = _declare(loaded)
        return _library


def c_strings(texts):
    """A C array of the byte strings `texts`, kept alive by the array."""
    array = (ctypes.c_char_p * (len(texts) + 1))(*texts, None)
    return array
