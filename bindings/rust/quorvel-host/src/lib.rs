//! A host application's single instance on the session bus, and every link
//! the Quorvel launcher sends it, through libquorvel-host.
//!
//! ```no_run
//! use quorvel_host::{Receiver, Started};
//! use std::os::fd::AsRawFd;
//!
//! let started = Receiver::new(None, std::env::args_os(), |urls, token| {
//!     println!("open {urls:?} (activation token {token:?})");
//! })?;
//! let Started::Primary(mut receiver) = started else {
//!     return Ok(()); // the running instance has the links: end
//! };
//! // Watch receiver.as_raw_fd() for reading in the program's event loop,
//! // once, and call receiver.dispatch() whenever it is readable.
//! # Ok::<(), quorvel_host::Error>(())
//! ```
use std::ffi::{CStr, CString, OsStr};
use std::fmt;
use std::os::fd::{AsRawFd, RawFd};
use std::os::raw::{c_char, c_int, c_void};
use std::os::unix::ffi::OsStrExt;
use std::panic::{self, AssertUnwindSafe};
use std::path::Path;
use std::ptr;

use quorvel_host_sys as sys;

/// What the library answered, when it is not success.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Status {
    /// An argument is missing or malformed, or the bundle has no usable
    /// CFBundleIdentifier.
    InvalidArgument,
    /// The store has no place.
    NoStore,
    /// Another program held the store's lock for too long.
    Locked,
    /// The store could not be read, kept or written.
    Store,
    NotRegistered,
    /// The session bus cannot be reached, or it closed.
    Bus,
    NoMemory,
    /// An argument meant as a link is not a URI reference: nothing was
    /// handed on or forwarded.
    InvalidLink,
    /// This process already holds the application's receiver.
    AlreadyReceiving,
    /// A status of a newer library than this crate knows.
    Other(i32),
}

impl Status {
    fn from_raw(raw: sys::quorvel_status) -> Status {
        match raw {
            sys::QUORVEL_ERROR_INVALID_ARGUMENT => Status::InvalidArgument,
            sys::QUORVEL_ERROR_NO_STORE => Status::NoStore,
            sys::QUORVEL_ERROR_LOCKED => Status::Locked,
            sys::QUORVEL_ERROR_STORE => Status::Store,
            sys::QUORVEL_ERROR_NOT_REGISTERED => Status::NotRegistered,
            sys::QUORVEL_ERROR_BUS => Status::Bus,
            sys::QUORVEL_ERROR_NO_MEMORY => Status::NoMemory,
            sys::QUORVEL_ERROR_INVALID_LINK => Status::InvalidLink,
            sys::QUORVEL_ERROR_ALREADY_RECEIVING => Status::AlreadyReceiving,
            other => Status::Other(other),
        }
    }

    fn raw(self) -> sys::quorvel_status {
        match self {
            Status::InvalidArgument => sys::QUORVEL_ERROR_INVALID_ARGUMENT,
            Status::NoStore => sys::QUORVEL_ERROR_NO_STORE,
            Status::Locked => sys::QUORVEL_ERROR_LOCKED,
            Status::Store => sys::QUORVEL_ERROR_STORE,
            Status::NotRegistered => sys::QUORVEL_ERROR_NOT_REGISTERED,
            Status::Bus => sys::QUORVEL_ERROR_BUS,
            Status::NoMemory => sys::QUORVEL_ERROR_NO_MEMORY,
            Status::InvalidLink => sys::QUORVEL_ERROR_INVALID_LINK,
            Status::AlreadyReceiving => sys::QUORVEL_ERROR_ALREADY_RECEIVING,
            Status::Other(raw) => raw,
        }
    }

    /// The library's name for the status, such as "QUORVEL_ERROR_BUS".
    pub fn name(self) -> &'static str {
        // The library's names are static strings.
        let name = unsafe { CStr::from_ptr(sys::quorvel_status_name(self.raw())) };
        name.to_str().unwrap_or("QUORVEL_UNKNOWN_STATUS")
    }
}

/// An error of the library: its status and its message.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Error {
    pub status: Status,
    pub message: String,
}

impl Error {
    fn from_raw(status: sys::quorvel_status, error: &sys::quorvel_error) -> Error {
        let message = unsafe { CStr::from_ptr(error.message.as_ptr()) };
        Error { status: Status::from_raw(status), message: message.to_string_lossy().into_owned() }
    }

    fn invalid(message: String) -> Error {
        Error { status: Status::InvalidArgument, message }
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{}: {}", self.status.name(), self.message)
    }
}

impl std::error::Error for Error {}

fn new_error() -> sys::quorvel_error {
    sys::quorvel_error { code: sys::QUORVEL_OK, message: [0; 1024] }
}

fn c_string(text: &OsStr) -> Result<CString, Error> {
    CString::new(text.as_bytes())
        .map_err(|_| Error::invalid(format!("{text:?} holds a NUL character")))
}

type Handler = dyn FnMut(&[String], Option<&str>);

// What the library's callback reaches: the handler, and what is needed to
// hand its links back when it panics.
struct State {
    handler: Box<Handler>,
    host: *mut sys::quorvel_host,
    bundle: Option<CString>,
    receiver: *mut sys::quorvel_receiver, // filled in by quorvel_receiver_new
    panic: Option<Box<dyn std::any::Any + Send>>,
}

unsafe extern "C" fn on_links(
    urls: *const *const c_char,
    count: usize,
    token: *const c_char,
    data: *mut c_void,
) {
    let state = &mut *(data as *mut State);
    let texts: Vec<String> = (0..count)
        .map(|i| CStr::from_ptr(*urls.add(i)).to_string_lossy().into_owned())
        .collect();
    let token = (!token.is_null()).then(|| CStr::from_ptr(token).to_string_lossy().into_owned());
    let handler = &mut state.handler;
    // A panic must not unwind through the library: it is caught here, the
    // links go back to the record, and it goes on once the library returns.
    let outcome = panic::catch_unwind(AssertUnwindSafe(|| handler(&texts, token.as_deref())));
    if let Err(payload) = outcome {
        sys::quorvel_receiver_put_back(state.receiver, urls, count, ptr::null_mut());
        if state.panic.is_none() {
            state.panic = Some(payload);
        }
    }
}

/// The outcome of [`Receiver::new`].
pub enum Started {
    /// This process is the application's single instance.
    Primary(Receiver),
    /// Another instance runs and now has this process's links: end.
    Forwarded,
}

/// The application's single instance on the session bus. Dropping it gives
/// up the name.
pub struct Receiver {
    raw: *mut sys::quorvel_receiver,
    state: Box<State>,
    // On a session bus that has not gone away; the descriptor itself stays
    // open until the receiver is dropped.
    listening: bool,
}

impl Receiver {
    /// Makes this process the application's single instance, or hands its
    /// links to the instance that already runs.
    ///
    /// `bundle` is the application bundle whose CFBundleIdentifier names it
    /// on the bus (None: the calling program's, the folder three levels
    /// above the executable when it lies in `<bundle>/Contents/MacOS`).
    /// `args` are the program's arguments with the program first, as
    /// `std::env::args_os()` gives them; the library picks the links out.
    ///
    /// `handler` gets the links of each road, oldest first, with the
    /// desktop's activation token when one came: first, before this
    /// returns, those of `args` and of the request record, then one call per
    /// delivery from [`Receiver::dispatch`]. A handler that panics hands its
    /// links back to the record, where the next take finds them again (the
    /// next broadcast or activation), and the panic goes on from the call
    /// that ran it.
    pub fn new<I, S, F>(bundle: Option<&Path>, args: I, handler: F) -> Result<Started, Error>
    where
        I: IntoIterator<Item = S>,
        S: AsRef<OsStr>,
        F: FnMut(&[String], Option<&str>) + 'static,
    {
        let bundle = bundle.map(|path| c_string(path.as_os_str())).transpose()?;
        let args: Vec<CString> =
            args.into_iter().map(|a| c_string(a.as_ref())).collect::<Result<_, _>>()?;
        let argc = c_int::try_from(args.len())
            .map_err(|_| Error::invalid("too many arguments".into()))?;
        let mut argv: Vec<*mut c_char> = args.iter().map(|a| a.as_ptr() as *mut c_char).collect();
        argv.push(ptr::null_mut());

        let mut error = new_error();
        let mut host = ptr::null_mut();
        let status = unsafe { sys::quorvel_host_new(ptr::null(), &mut host, &mut error) };
        if status != sys::QUORVEL_OK {
            return Err(Error::from_raw(status, &error));
        }
        let mut state = Box::new(State {
            handler: Box::new(handler),
            host,
            bundle,
            receiver: ptr::null_mut(),
            panic: None,
        });
        let bundle_ptr = state.bundle.as_ref().map_or(ptr::null(), |b| b.as_ptr());
        // The library fills the receiver in before the first callback, so
        // that a handler's links can be handed back from inside it.
        let state_ptr: *mut State = &mut *state;
        let status = unsafe {
            sys::quorvel_receiver_new(
                host,
                bundle_ptr,
                argc,
                argv.as_mut_ptr(),
                Some(on_links),
                state_ptr as *mut c_void,
                ptr::addr_of_mut!((*state_ptr).receiver),
                &mut error,
            )
        };
        if status != sys::QUORVEL_OK {
            unsafe { sys::quorvel_host_free(host) };
            return if status == sys::QUORVEL_FORWARDED {
                Ok(Started::Forwarded)
            } else {
                Err(Error::from_raw(status, &error))
            };
        }
        let raw = state.receiver;
        let listening = unsafe { sys::quorvel_receiver_poll_fd(raw) } >= 0;
        let mut receiver = Receiver { raw, state, listening };
        receiver.resume_panic();
        Ok(Started::Primary(receiver))
    }

    fn resume_panic(&mut self) {
        if let Some(payload) = self.state.panic.take() {
            panic::resume_unwind(payload);
        }
    }

    /// Handles what the bus has sent, without waiting; call it when
    /// [`AsRawFd::as_raw_fd`] is readable. `Err` with [`Status::Bus`] once
    /// the session bus has gone: the receiver is then done. Another error
    /// (a take from a store that cannot be read) leaves its links waiting
    /// for the next take.
    pub fn dispatch(&mut self) -> Result<(), Error> {
        let mut error = new_error();
        let status = unsafe { sys::quorvel_receiver_dispatch(self.raw, &mut error) };
        if status == sys::QUORVEL_ERROR_BUS {
            self.listening = false;
        }
        self.resume_panic();
        if status == sys::QUORVEL_OK {
            Ok(())
        } else {
            Err(Error::from_raw(status, &error))
        }
    }

    /// Puts links back at the front of the application's request record:
    /// the receiver's next take (the next broadcast or activation) hands
    /// them on again, ahead of newer ones. For links a handler took but
    /// could not act on.
    pub fn put_back<S: AsRef<str>>(&mut self, urls: &[S]) -> Result<(), Error> {
        let texts: Vec<CString> = urls
            .iter()
            .map(|u| c_string(OsStr::new(u.as_ref())))
            .collect::<Result<_, _>>()?;
        let pointers: Vec<*const c_char> = texts.iter().map(|t| t.as_ptr()).collect();
        let mut error = new_error();
        let status = unsafe {
            sys::quorvel_receiver_put_back(self.raw, pointers.as_ptr(), pointers.len(), &mut error)
        };
        if status == sys::QUORVEL_OK {
            Ok(())
        } else {
            Err(Error::from_raw(status, &error))
        }
    }

    /// How the receiver's last use of its request record went: a start or
    /// a broadcast whose take failed (a store locked by another program)
    /// still hands on the other roads' links, and says so only here.
    pub fn record_status(&self) -> Result<(), Error> {
        let mut error = new_error();
        let status = unsafe { sys::quorvel_receiver_record_status(self.raw, &mut error) };
        if status == sys::QUORVEL_OK {
            Ok(())
        } else {
            Err(Error::from_raw(status, &error))
        }
    }

    /// Whether links can still come: the receiver has a session bus that
    /// has not closed.
    pub fn is_listening(&self) -> bool {
        self.listening
    }
}

/// The descriptor to watch for reading (POLLIN, and only that, for the
/// receiver's whole life) in any event loop; -1 without a session bus. It
/// stays open until the receiver is dropped: stop watching it once
/// `dispatch` has said the bus went away.
impl AsRawFd for Receiver {
    fn as_raw_fd(&self) -> RawFd {
        unsafe { sys::quorvel_receiver_poll_fd(self.raw) }
    }
}

impl Drop for Receiver {
    fn drop(&mut self) {
        unsafe {
            sys::quorvel_receiver_free(self.raw);
            sys::quorvel_host_free(self.state.host);
        }
    }
}

/// The library's version, "MAJOR.MINOR.PATCH".
pub fn library_version() -> &'static str {
    unsafe { CStr::from_ptr(sys::quorvel_host_version()) }.to_str().unwrap_or("")
}
