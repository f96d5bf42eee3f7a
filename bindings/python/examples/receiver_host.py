#!/usr/bin/env python3
"""A Python host on asyncio: copied as <Host>.app/Contents/MacOS/<Host>, it
gets its links by every road the launcher takes, in one handler. A second
start hands its links to the running instance and ends.

Each link becomes a line "python host: received <URL>" (with " with
activation token <token>" when one came) on standard output and, when
QUORVEL_DEMO_HOST_LOG names a file, at its end. It runs until SIGTERM or
SIGINT, or until the session bus goes away.
"""
import asyncio
import os
import signal
import sys

import quorvel_host


def say(line):
    text = f"python host: {line}\n"
    sys.stdout.write(text)
    sys.stdout.flush()
    log = os.environ.get("QUORVEL_DEMO_HOST_LOG")
    if log:
        with open(log, "a", encoding="utf-8", errors="surrogateescape") as file:
            file.write(text)


def open_links(urls, token):
    # A window would be raised here, with the token.
    for url in urls:
        say(f"received {url}" + (f" with activation token {token}" if token else ""))


async def serve(receiver):
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, receiver.close)
    say("listening")
    await receiver.serve()


def main():
    try:
        receiver = quorvel_host.Receiver(open_links)
    except quorvel_host.Forwarded:
        say("handed its links to the running instance")
        return 0
    except quorvel_host.QuorvelError as error:
        print(f"python host: cannot receive links: {error}", file=sys.stderr)
        return 1
    with receiver:
        asyncio.run(serve(receiver))
    say("ends")
    return 0


if __name__ == "__main__":
    sys.exit(main())
