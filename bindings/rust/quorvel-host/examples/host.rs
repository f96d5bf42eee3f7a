//! A host application in Rust, as a small program to copy from. Installed
//! as <Host>.app/Contents/MacOS/<Host>, it keeps one instance of the
//! application and gets its links by every road the launcher takes: its
//! arguments and request record at the start, Open calls from the launcher
//! or a second start of itself, and its record on each broadcast.
//!
//! It prints one line per link, to standard output and, when
//! QUORVEL_DEMO_HOST_LOG names a file, to the end of that file too (the
//! launcher starts applications with their output on /dev/null). It runs
//! until the session bus goes away, or a signal ends it.
use std::fs::OpenOptions;
use std::io::Write;
use std::os::fd::AsRawFd;
use std::process::ExitCode;

use quorvel_host::{Receiver, Started, Status};

fn say(line: &str) {
    let text = format!("rust host: {line}\n");
    let _ = std::io::stdout().write_all(text.as_bytes());
    if let Some(log) = std::env::var_os("QUORVEL_DEMO_HOST_LOG") {
        if let Ok(mut file) = OpenOptions::new().create(true).append(true).open(log) {
            let _ = file.write_all(text.as_bytes());
        }
    }
}

// poll(2), declared here: the example needs no crate.
#[repr(C)]
struct PollFd {
    fd: i32,
    events: i16,
    revents: i16,
}
const POLLIN: i16 = 1;
extern "C" {
    fn poll(fds: *mut PollFd, count: u64, timeout: i32) -> i32;
}

fn main() -> ExitCode {
    let started = Receiver::new(None, std::env::args_os(), |urls, token| {
        for url in urls {
            match token {
                Some(token) => say(&format!("received {url} with activation token {token}")),
                None => say(&format!("received {url}")),
            }
        }
    });
    let mut receiver = match started {
        Ok(Started::Primary(receiver)) => receiver,
        Ok(Started::Forwarded) => {
            say("handed its links to the running instance");
            return ExitCode::SUCCESS;
        }
        Err(error) => {
            say(&format!("cannot receive links: {error}"));
            return ExitCode::FAILURE;
        }
    };
    say(if receiver.is_listening() { "listening" } else { "without a session bus" });
    // The descriptor's events never change: one watch for reading.
    let mut ready = PollFd { fd: receiver.as_raw_fd(), events: POLLIN, revents: 0 };
    while receiver.is_listening() {
        if unsafe { poll(&mut ready, 1, -1) } < 0 {
            continue; // interrupted
        }
        match receiver.dispatch() {
            Ok(()) => {}
            Err(error) if error.status == Status::Bus => break,
            Err(error) => say(&format!("cannot take the record: {error}")),
        }
    }
    say("ends");
    ExitCode::SUCCESS
}
