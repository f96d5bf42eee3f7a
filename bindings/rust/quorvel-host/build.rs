// This crate's own tests and example run against the library that
// pkg-config found, wherever it lies: they name its folder as their run
// path. Programs that use the crate decide that for themselves.
fn main() {
    println!("cargo:rerun-if-env-changed=DEP_QUORVEL_HOST_LIBDIR");
    if let Ok(libdir) = std::env::var("DEP_QUORVEL_HOST_LIBDIR") {
        if !libdir.is_empty() {
            // Only this package's own test and example programs.
            println!("cargo:rustc-link-arg=-Wl,-rpath,{libdir}");
        }
    }
}
