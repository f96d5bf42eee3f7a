// Finds libquorvel-host with the pkg-config command, as a C program's build
// would; no crate is needed for that. PKG_CONFIG names another command,
// PKG_CONFIG_PATH adds folders of .pc files.
use std::env;
use std::process::Command;

fn main() {
    for variable in ["PKG_CONFIG", "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "PKG_CONFIG_SYSROOT_DIR"] {
        println!("cargo:rerun-if-env-changed={variable}");
    }
    let command = env::var("PKG_CONFIG").unwrap_or_else(|_| "pkg-config".into());
    let run = |arguments: &[&str]| -> String {
        let output = Command::new(&command)
            .args(arguments)
            .arg("quorvel-host")
            .output()
            .unwrap_or_else(|error| panic!("cannot run {command}: {error}"));
        if !output.status.success() {
            panic!(
                "{command} {} quorvel-host failed: {}\ninstall libquorvel-host with its \
                 development files, or add the folder of quorvel-host.pc to PKG_CONFIG_PATH",
                arguments.join(" "),
                String::from_utf8_lossy(&output.stderr).trim()
            );
        }
        String::from_utf8(output.stdout).expect("pkg-config printed text that is not UTF-8")
    };
    for word in run(&["--libs"]).split_whitespace() {
        if let Some(folder) = word.strip_prefix("-L") {
            println!("cargo:rustc-link-search=native={folder}");
        } else if let Some(library) = word.strip_prefix("-l") {
            println!("cargo:rustc-link-lib=dylib={library}");
        }
    }
    // For crates that depend on this one (DEP_QUORVEL_HOST_LIBDIR): the
    // folder a program built against a library outside the loader's usual
    // folders names as its run path.
    let libdir = run(&["--variable=libdir"]).trim().to_owned();
    println!("cargo:libdir={libdir}");
    // This package's own test programs only (a library passes no link
    // argument on to its users).
    println!("cargo:rustc-link-arg=-Wl,-rpath,{libdir}");
}
