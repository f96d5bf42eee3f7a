# Run by `cmake --install`: writes the desktop entry and the D-Bus service
# file for the launcher as installed, so that both name the executable at its
# final place (`--prefix` is known only now). Expects QUORVEL_IDENTIFIER,
# QUORVEL_NAME, QUORVEL_SCHEMES, QUORVEL_EXECUTABLE_IN_PREFIX and
# QUORVEL_DATADIR (absolute, or relative to the prefix).

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(executable "${prefix}/${QUORVEL_EXECUTABLE_IN_PREFIX}")
if(IS_ABSOLUTE "${QUORVEL_DATADIR}")
  set(datadir "${QUORVEL_DATADIR}")
else()
  set(datadir "${prefix}/${QUORVEL_DATADIR}")
endif()

# An argument with a reserved character is put in double quotes, with the
# characters that stay special inside them escaped by a backslash. Both the
# desktop entry and the D-Bus service file read their Exec line this way.
function(quorvel_quote_argument text out)
  if(text MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "`" "\\`" text "${text}")
    string(REPLACE "$" "\\$" text "${text}")
    set(text "\"${text}\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

quorvel_quote_argument("${executable}" quoted)
# A desktop entry's values escape backslashes and line ends once more, and
# its Exec line doubles a literal percent sign.
string(REPLACE "\\" "\\\\" desktop_exec "${quoted}")
string(REPLACE "\n" "\\n" desktop_exec "${desktop_exec}")
string(REPLACE "%" "%%" desktop_exec "${desktop_exec}")

set(mime_types "")
foreach(scheme IN LISTS QUORVEL_SCHEMES)
  string(APPEND mime_types "x-scheme-handler/${scheme};")
endforeach()

set(entry "$ENV{DESTDIR}${datadir}/applications/${QUORVEL_IDENTIFIER}.desktop")
message(STATUS "Installing: ${entry}")
file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=${QUORVEL_NAME}
NoDisplay=true
Terminal=false
Exec=${desktop_exec} %U
MimeType=${mime_types}
")

string(REPLACE "\n" " " service_exec "${quoted}")
set(service "$ENV{DESTDIR}${datadir}/dbus-1/services/${QUORVEL_IDENTIFIER}.service")
message(STATUS "Installing: ${service}")
file(WRITE "${service}" "[D-BUS Service]
Name=${QUORVEL_IDENTIFIER}
Exec=${service_exec}
")
