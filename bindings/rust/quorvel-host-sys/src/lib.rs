//! The C interface of libquorvel-host (`quorvel/host.h`), declared by hand.
//! Each item means what the header says of it; the safe interface is the
//! `quorvel-host` crate.
#![allow(non_camel_case_types)]

use std::os::raw::{c_char, c_int, c_short, c_void};

pub type quorvel_status = c_int;
pub const QUORVEL_OK: quorvel_status = 0;
pub const QUORVEL_ERROR_INVALID_ARGUMENT: quorvel_status = 1;
pub const QUORVEL_ERROR_NO_STORE: quorvel_status = 2;
pub const QUORVEL_ERROR_LOCKED: quorvel_status = 3;
pub const QUORVEL_ERROR_STORE: quorvel_status = 4;
pub const QUORVEL_ERROR_NOT_REGISTERED: quorvel_status = 5;
pub const QUORVEL_ERROR_BUS: quorvel_status = 6;
pub const QUORVEL_ERROR_NO_MEMORY: quorvel_status = 7;
pub const QUORVEL_FORWARDED: quorvel_status = 8;
/// Since 0.2.
pub const QUORVEL_ERROR_INVALID_LINK: quorvel_status = 9;
/// Since 0.2.
pub const QUORVEL_ERROR_ALREADY_RECEIVING: quorvel_status = 10;

/// The caller's error: the code again and a message, cut to fit.
#[repr(C)]
pub struct quorvel_error {
    pub code: quorvel_status,
    pub message: [c_char; 1024],
}

#[repr(C)]
pub struct quorvel_strings {
    pub items: *mut *mut c_char,
    pub count: usize,
}

#[repr(C)]
pub struct quorvel_registration {
    pub scheme: *mut c_char,
    pub bundle_path: *mut c_char,
    pub sandboxed: c_int,
}

pub const QUORVEL_ENTRY_KEY_SIZE: usize = 17;

#[repr(C)]
pub struct quorvel_host {
    _private: [u8; 0],
}
#[repr(C)]
pub struct quorvel_watch {
    _private: [u8; 0],
}
#[repr(C)]
pub struct quorvel_receiver {
    _private: [u8; 0],
}

pub type quorvel_urls_callback =
    Option<unsafe extern "C" fn(urls: *const *const c_char, count: usize, user_data: *mut c_void)>;
pub type quorvel_links_callback = Option<
    unsafe extern "C" fn(
        urls: *const *const c_char,
        count: usize,
        activation_token: *const c_char,
        user_data: *mut c_void,
    ),
>;

extern "C" {
    pub fn quorvel_strings_clear(strings: *mut quorvel_strings);
    pub fn quorvel_host_version() -> *const c_char;
    pub fn quorvel_host_new(
        group: *const c_char,
        host: *mut *mut quorvel_host,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_host_free(host: *mut quorvel_host);
    pub fn quorvel_main_bundle_path(path: *mut *mut c_char, error: *mut quorvel_error) -> quorvel_status;
    pub fn quorvel_entry_key(
        bundle_path: *const c_char,
        key: *mut c_char,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_take(
        host: *mut quorvel_host,
        bundle_path: *const c_char,
        urls: *mut quorvel_strings,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_put_back(
        host: *mut quorvel_host,
        bundle_path: *const c_char,
        urls: *const *const c_char,
        count: usize,
        error: *mut quorvel_error,
    ) -> quorvel_status;

    pub fn quorvel_watch_new(
        host: *mut quorvel_host,
        bundle_path: *const c_char,
        callback: quorvel_urls_callback,
        user_data: *mut c_void,
        watch: *mut *mut quorvel_watch,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_watch_free(watch: *mut quorvel_watch);
    pub fn quorvel_watch_fd(watch: *const quorvel_watch) -> c_int;
    pub fn quorvel_watch_events(watch: *const quorvel_watch) -> c_short;
    pub fn quorvel_watch_dispatch(watch: *mut quorvel_watch, error: *mut quorvel_error) -> quorvel_status;

    pub fn quorvel_receiver_new(
        host: *mut quorvel_host,
        bundle_path: *const c_char,
        argc: c_int,
        argv: *mut *mut c_char,
        callback: quorvel_links_callback,
        user_data: *mut c_void,
        receiver: *mut *mut quorvel_receiver,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_receiver_fd(receiver: *const quorvel_receiver) -> c_int;
    pub fn quorvel_receiver_events(receiver: *const quorvel_receiver) -> c_short;
    pub fn quorvel_receiver_dispatch(
        receiver: *mut quorvel_receiver,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_receiver_free(receiver: *mut quorvel_receiver);

    pub fn quorvel_scheme_add(
        host: *mut quorvel_host,
        scheme: *const c_char,
        bundle_path: *const c_char,
        sandboxed: c_int,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_scheme_remove(
        host: *mut quorvel_host,
        scheme: *const c_char,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_scheme_list(
        host: *mut quorvel_host,
        registrations: *mut *mut quorvel_registration,
        count: *mut usize,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_registrations_free(registrations: *mut quorvel_registration, count: usize);
}

// Since 0.2.
extern "C" {
    pub fn quorvel_receiver_poll_fd(receiver: *const quorvel_receiver) -> c_int;
    pub fn quorvel_receiver_put_back(
        receiver: *mut quorvel_receiver,
        urls: *const *const c_char,
        count: usize,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_receiver_record_status(
        receiver: *const quorvel_receiver,
        error: *mut quorvel_error,
    ) -> quorvel_status;
    pub fn quorvel_status_name(status: quorvel_status) -> *const c_char;
    pub fn quorvel_string_free(string: *mut c_char);
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::ffi::CStr;

    // A layout that differs from the C compiler's would corrupt the
    // caller's memory at the first error.
    #[test]
    fn the_error_struct_has_the_c_layout() {
        assert_eq!(std::mem::size_of::<quorvel_error>(), 1028);
        assert_eq!(std::mem::align_of::<quorvel_error>(), 4);
        assert_eq!(std::mem::size_of::<quorvel_strings>(), 16);
        assert_eq!(std::mem::size_of::<quorvel_registration>(), 24);
    }

    #[test]
    fn the_linked_library_names_its_version_and_statuses() {
        let version = unsafe { CStr::from_ptr(quorvel_host_version()) }.to_str().unwrap();
        assert!(version.starts_with("0."), "{version}");
        let name = unsafe { CStr::from_ptr(quorvel_status_name(QUORVEL_FORWARDED)) };
        assert_eq!(name.to_str().unwrap(), "QUORVEL_FORWARDED");
    }
}
