// The receiver against a private session bus, in a temporary home set in
// this process's environment (the library reads it), one test at a time.
use std::cell::RefCell;
use std::fs;
use std::os::fd::AsRawFd;
use std::os::unix::net::UnixStream;
use std::panic::{self, AssertUnwindSafe};
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::rc::Rc;
use std::sync::Mutex;
use std::time::{Duration, Instant};

use quorvel_host::{Receiver, Started, Status};

static ONE_AT_A_TIME: Mutex<()> = Mutex::new(());

struct Session {
    folder: PathBuf,
    bus: Option<Child>,
    _turn: std::sync::MutexGuard<'static, ()>,
}

impl Session {
    fn new(name: &str) -> Session {
        let turn = ONE_AT_A_TIME.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        let folder = std::env::temp_dir().join(format!("quorvel-rust-{}-{name}", std::process::id()));
        let _ = fs::remove_dir_all(&folder);
        let home = folder.join("home");
        fs::create_dir_all(home.join(".local/share/Ostrawick/Quorvel CC/Common")).unwrap();
        std::env::set_var("HOME", &home);
        std::env::set_var("XDG_DATA_HOME", home.join(".local/share"));
        std::env::set_var("DBUS_SESSION_BUS_ADDRESS", format!("unix:path={}", folder.join("bus").display()));
        std::env::remove_var("XDG_ACTIVATION_TOKEN");
        std::env::remove_var("DESKTOP_STARTUP_ID");
        Session { folder, bus: None, _turn: turn }
    }

    fn start_bus(&mut self) {
        let socket = self.folder.join("bus");
        self.bus = Some(
            Command::new("dbus-daemon")
                .args(["--session", "--nofork", &format!("--address=unix:path={}", socket.display())])
                .stdout(Stdio::null())
                .stderr(Stdio::null())
                .spawn()
                .expect("dbus-daemon"),
        );
        let deadline = Instant::now() + Duration::from_secs(10);
        while UnixStream::connect(&socket).is_err() {
            assert!(Instant::now() < deadline, "the private bus did not start");
            std::thread::sleep(Duration::from_millis(10));
        }
    }

    fn stop_bus(&mut self) {
        if let Some(mut bus) = self.bus.take() {
            let _ = bus.kill();
            let _ = bus.wait();
        }
    }

    // A bundle with `identifier` as its CFBundleIdentifier, when given.
    fn bundle(&self, name: &str, identifier: Option<&str>) -> PathBuf {
        let bundle = self.folder.join(format!("{name}.app"));
        fs::create_dir_all(bundle.join("Contents/MacOS")).unwrap();
        if let Some(identifier) = identifier {
            fs::write(
                bundle.join("Contents/Info.plist"),
                format!(
                    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>\
                     <string>{identifier}</string></dict></plist>"
                ),
            )
            .unwrap();
        }
        bundle
    }

    // org.freedesktop.Application.Open on `identifier`, sent while this
    // process goes on dispatching: the answer comes from this process.
    fn open(&self, identifier: &str, url: &str, token: &str) -> Child {
        let object = format!("/{}", identifier.replace('.', "/"));
        Command::new("gdbus")
            .args(["call", "--session", "--dest", identifier, "--object-path", &object, "--method",
                   "org.freedesktop.Application.Open", &format!("['{url}']"),
                   &format!("{{'activation-token': <'{token}'>}}")])
            .stdout(Stdio::null())
            .spawn()
            .expect("gdbus")
    }

    fn broadcast(&self) {
        let status = Command::new("dbus-send")
            .args(["--session", "--type=signal", "/com/ostrawick/DistributedNotification",
                   "com.ostrawick.DistributedNotification.OpenQuorvelURINotification"])
            .status()
            .expect("dbus-send");
        assert!(status.success());
    }
}

impl Drop for Session {
    fn drop(&mut self) {
        self.stop_bus();
        let _ = fs::remove_dir_all(&self.folder);
    }
}

type Got = Rc<RefCell<Vec<(Vec<String>, Option<String>)>>>;

fn primary(bundle: &Path, args: &[&str], got: &Got) -> Receiver {
    let into = got.clone();
    match Receiver::new(Some(bundle), args, move |urls, token| {
        into.borrow_mut().push((urls.to_vec(), token.map(str::to_owned)));
    }) {
        Ok(Started::Primary(receiver)) => receiver,
        Ok(Started::Forwarded) => panic!("forwarded in a first start"),
        Err(error) => panic!("{error}"),
    }
}

// Dispatches, whenever the descriptor is readable, until `done`.
fn dispatch_until(receiver: &mut Receiver, mut done: impl FnMut() -> bool) {
    #[repr(C)]
    struct PollFd {
        fd: i32,
        events: i16,
        revents: i16,
    }
    extern "C" {
        fn poll(fds: *mut PollFd, count: u64, timeout: i32) -> i32;
    }
    let deadline = Instant::now() + Duration::from_secs(10);
    while !done() {
        assert!(Instant::now() < deadline, "timed out dispatching");
        let mut ready = PollFd { fd: receiver.as_raw_fd(), events: 1, revents: 0 };
        if unsafe { poll(&mut ready, 1, 100) } > 0 {
            receiver.dispatch().expect("dispatch");
        }
    }
}

fn example_host() -> PathBuf {
    // target/<profile>/deps/<this test> -> target/<profile>/examples/host
    let deps = std::env::current_exe().unwrap().parent().unwrap().to_path_buf();
    deps.parent().unwrap().join("examples/host")
}

#[test]
fn a_first_start_gets_its_arguments_with_its_token_then_open_calls() {
    let mut session = Session::new("first");
    session.start_bus();
    let bundle = session.bundle("First", Some("com.example.RustFirst"));
    std::env::set_var("XDG_ACTIVATION_TOKEN", "token-of-the-start");
    let got: Got = Rc::default();
    let mut receiver = primary(&bundle, &["host", "first://a", "--flag", "first://b"], &got);
    std::env::remove_var("XDG_ACTIVATION_TOKEN");
    assert!(receiver.is_listening());
    assert_eq!(
        *got.borrow(),
        vec![(vec!["first://a".to_owned(), "first://b".to_owned()], Some("token-of-the-start".to_owned()))]
    );
    let mut call = session.open("com.example.RustFirst", "first://opened", "token-of-the-call");
    dispatch_until(&mut receiver, || got.borrow().len() == 2);
    assert_eq!(got.borrow()[1], (vec!["first://opened".to_owned()], Some("token-of-the-call".to_owned())));
    assert!(call.wait().unwrap().success());
}

#[test]
fn a_second_start_forwards_its_links_with_its_token() {
    let mut session = Session::new("second");
    session.start_bus();
    let bundle = session.bundle("Second", Some("com.example.RustSecond"));
    let program = bundle.join("Contents/MacOS/Second");
    fs::copy(example_host(), &program).expect("the example host is built with the tests");
    let got: Got = Rc::default();
    let mut receiver = primary(&bundle, &["host"], &got);
    let second = Command::new(&program)
        .arg("second://link")
        .env("XDG_ACTIVATION_TOKEN", "token-of-the-second")
        .env_remove("QUORVEL_DEMO_HOST_LOG")
        .stderr(Stdio::inherit())
        .spawn()
        .unwrap();
    // The second start waits for this process's answer: dispatch meanwhile.
    dispatch_until(&mut receiver, || !got.borrow().is_empty());
    let output = second.wait_with_output().unwrap();
    assert!(output.status.success());
    assert_eq!(
        *got.borrow(),
        vec![(vec!["second://link".to_owned()], Some("token-of-the-second".to_owned()))]
    );
}

#[test]
fn a_handler_that_panics_hands_its_links_back_for_the_next_take() {
    let mut session = Session::new("panics");
    session.start_bus();
    let bundle = session.bundle("Panics", Some("com.example.RustPanics"));
    let calls = Rc::new(RefCell::new(Vec::<Vec<String>>::new()));
    let seen = calls.clone();
    let Ok(Started::Primary(mut receiver)) = Receiver::new(Some(&bundle), ["host"], move |urls, _| {
        seen.borrow_mut().push(urls.to_vec());
        if seen.borrow().len() == 1 {
            panic!("not ready for these");
        }
    }) else {
        panic!("no receiver");
    };
    let mut call = session.open("com.example.RustPanics", "panics://kept", "t");
    // The panic reaches the caller of dispatch, past the library.
    let outcome = panic::catch_unwind(AssertUnwindSafe(|| {
        dispatch_until(&mut receiver, || !calls.borrow().is_empty())
    }));
    let payload = outcome.expect_err("the handler's panic goes on");
    assert_eq!(payload.downcast_ref::<&str>(), Some(&"not ready for these"));
    assert!(call.wait().unwrap().success());
    // Handed back, not taken again by itself: the next broadcast brings it.
    std::thread::sleep(Duration::from_millis(200));
    assert_eq!(calls.borrow().len(), 1);
    session.broadcast();
    dispatch_until(&mut receiver, || calls.borrow().len() == 2);
    assert_eq!(calls.borrow()[1], vec!["panics://kept".to_owned()]);
}

#[test]
fn dispatch_says_when_the_session_bus_has_gone() {
    let mut session = Session::new("ends");
    session.start_bus();
    let bundle = session.bundle("Ends", Some("com.example.RustEnds"));
    let got: Got = Rc::default();
    let mut receiver = primary(&bundle, &["host"], &got);
    session.stop_bus();
    let deadline = Instant::now() + Duration::from_secs(10);
    let error = loop {
        assert!(Instant::now() < deadline, "the bus's end was not seen");
        if let Err(error) = receiver.dispatch() {
            break error;
        }
        std::thread::sleep(Duration::from_millis(10));
    };
    assert_eq!(error.status, Status::Bus);
    assert!(!receiver.is_listening());
}

#[test]
fn a_start_that_fails_says_why_with_the_librarys_status() {
    let session = Session::new("fails");
    let cases: [(&str, PathBuf, &[&str], Status, &str); 3] = [
        ("no identifier", session.bundle("Nameless", None), &["host"], Status::InvalidArgument,
         "QUORVEL_ERROR_INVALID_ARGUMENT"),
        ("an argument that is no link", session.bundle("Bad", Some("com.example.RustBad")),
         &["host", "bad://a b%zz"], Status::InvalidLink, "QUORVEL_ERROR_INVALID_LINK"),
        ("a NUL in an argument", session.bundle("Nul", Some("com.example.RustNul")),
         &["host", "nul://a\0b"], Status::InvalidArgument, "QUORVEL_ERROR_INVALID_ARGUMENT"),
    ];
    for (name, bundle, args, status, status_name) in cases {
        match Receiver::new(Some(&bundle), args, |_, _| {}) {
            Err(error) => {
                assert_eq!(error.status, status, "{name}: {error}");
                assert_eq!(error.status.name(), status_name, "{name}");
                assert!(!error.message.is_empty(), "{name}");
            }
            Ok(_) => panic!("{name}: started"),
        }
    }
}

#[test]
fn a_handler_that_panics_at_the_start_hands_its_arguments_to_the_next_start() {
    let mut session = Session::new("panics-at-start");
    session.start_bus();
    let bundle = session.bundle("Early", Some("com.example.RustEarly"));
    let outcome = panic::catch_unwind(AssertUnwindSafe(|| {
        Receiver::new(Some(&bundle), ["host", "early://argument"], |_, _| panic!("not yet"))
    }));
    assert!(outcome.is_err(), "the panic goes on from new");
    // The receiver was dropped on the way: the next start gets the link.
    let got: Got = Rc::default();
    let _receiver = primary(&bundle, &["host"], &got);
    assert_eq!(*got.borrow(), vec![(vec!["early://argument".to_owned()], None)]);
}
