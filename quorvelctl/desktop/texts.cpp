/*
 * Builds the launcher's registration texts and parses such texts back into values. Going out, a
 * program path passes through two layers in a fixed order: shell-style quoting, then value
 * escaping, done by hand for a service file and by GKeyFile for a desktop entry. Coming back, the
 * layers come off in reverse, so argumentsOf expects a value whose escapes are already undone.
 * Nothing is kept between calls.
 */
#include "quorvelctl/desktop/texts.h"

namespace quorvel::ctl::desktop {

std::string desktopString(const std::string& text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      default: value += c;
    }
  }
  return value;
}

std::string quotedArgument(const std::string& text) {
  // Text with none of these characters is returned bare. The list is wider than the set escaped
  // below, because inside double quotes a space, a single quote or a semicolon is already literal.
  if (text.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`[]") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::optional<std::string> whyNotExpressible(const std::string& executable) {
  if (!g_utf8_validate(executable.data(), static_cast<gssize>(executable.size()), nullptr)) {
    return "its path is not UTF-8 text, which desktop entries and D-Bus service files must be";
  }
  if (executable.find('%') != std::string::npos) {
    return "its path has a \"%\", which a desktop entry's Exec cannot carry to GIO; move the "
           "bundle to a folder without one";
  }
  return std::nullopt;
}

std::string execValue(const std::string& executable) {
  // The order matters: /opt/a$b is first quoted as "/opt/a\$b", then its backslash is doubled,
  // giving "/opt/a\\$b" in the file.
  return desktopString(quotedArgument(executable));
}

std::string commandLine(const DesktopCommand& command) {
  std::string line = quotedArgument(command.program);
  for (const std::string& argument : command.arguments) line += " " + argument;
  return line;
}

std::string execValue(const DesktopCommand& command) { return desktopString(commandLine(command)); }

std::string commandText(const DesktopCommand& command) {
  std::string text = command.program;
  for (const std::string& argument : command.arguments) text += " " + argument;
  return text;
}

std::string desktopEntryText(const std::string& name, const DesktopCommand& command,
                             const std::vector<std::string>& schemes) {
  const KeyFile file(g_key_file_new());
  constexpr const char* kGroup = "Desktop Entry";
  g_key_file_set_string(file.get(), kGroup, "Type", "Application");
  g_key_file_set_string(file.get(), kGroup, "Name", name.c_str());
  g_key_file_set_boolean(file.get(), kGroup, "NoDisplay", TRUE);
  g_key_file_set_boolean(file.get(), kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(file.get(), kGroup, "StartupNotify", TRUE);
  // Takes commandLine rather than execValue because g_key_file_set_string escapes backslashes
  // itself; escaping twice would leave extra ones after reading. The %U field code is added
  // outside the quotes so that it is expanded into the URLs.
  g_key_file_set_string(file.get(), kGroup, "Exec", (commandLine(command) + " %U").c_str());
  std::vector<std::string> types;
  for (const std::string& scheme : schemes) types.push_back("x-scheme-handler/" + scheme);
  std::vector<const char*> typeList;
  // The pointers are gathered only once types is complete, since a growing vector may move its
  // strings and leave earlier c_str() results dangling.
  for (const std::string& type : types) typeList.push_back(type.c_str());
  g_key_file_set_string_list(file.get(), kGroup, "MimeType", typeList.data(), typeList.size());
  gsize length = 0;
  const GString_ data(g_key_file_to_data(file.get(), &length, nullptr));
  return std::string(data.get(), length);
}

std::string serviceFileText(const std::string& busName, const DesktopCommand& command) {
  return "[D-BUS Service]\nName=" + busName + "\nExec=" + execValue(command) + "\n";
}

std::optional<std::vector<std::string>> argumentsOf(const std::string& commandLine) {
  char** raw = nullptr;
  if (!g_shell_parse_argv(commandLine.c_str(), nullptr, &raw, nullptr)) return std::nullopt;
  const Strv argv(raw);
  std::vector<std::string> arguments;
  for (char** argument = argv.get(); *argument != nullptr; ++argument) {
    arguments.emplace_back(*argument);
  }
  return arguments;
}

Checked<KeyFile> keyFileOf(const std::string& text) {
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  // Empty text skips the loader and gives a key file without groups, not a problem.
  if (!text.empty() &&
      !g_key_file_load_from_data(file.get(), text.data(), text.size(),
                                 G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
    Problem problem{error->message};
    g_error_free(error);
    return problem;
  }
  return file;
}

std::optional<std::string> keyFileValue(GKeyFile* file, const char* group,
                                        const std::string& key) {
  const GString_ value(g_key_file_get_value(file, group, key.c_str(), nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

Checked<std::string> serviceFileExec(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return Problem{"dbus-daemon refuses it: it is not UTF-8"};
  }
  bool inService = false;
  bool seenService = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Steps past the line end: for "a\r\nb", end is 1 and start becomes 3, so the pair counts as
    // one end. After a last line without an end, start passes text.size() and the loop stops.
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (line.empty() || line[0] == '#' ||
        line.find_first_not_of(" \t\f") == std::string::npos) {
      continue;
    }
    if (line[0] == '[') {
      const bool service = line == "[D-BUS Service]";
      // dbus-daemon looks in the first group of that name only.
      inService = service && !seenService;
      seenService = seenService || service;
      continue;
    }
    if (!inService) continue;
    std::size_t key = line.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
    // The key must match whole: "Executable=" scans to 10 characters and is skipped here, while
    // "Exec[de]=" passes but is skipped below, where "[" stands in place of "=".
    if (key == std::string::npos || line.compare(0, key, "Exec") != 0) continue;
    std::size_t at = line.find_first_not_of(' ', key);
    if (at == std::string::npos || line[at] != '=') continue;
    at = line.find_first_not_of(' ', at + 1);
    std::string value;
    // An Exec with nothing after the "=" starts at the line's end and gives an empty value, not a
    // problem.
    for (std::size_t i = at == std::string::npos ? line.size() : at; i < line.size(); ++i) {
      if (line[i] != '\\') {
        value += line[i];
        continue;
      }
      // A lone backslash at the end of the line becomes '\0', which falls to the default case and
      // refuses the file.
      const char next = ++i < line.size() ? line[i] : '\0';
      switch (next) {
        case 's': value += ' '; break;
        case 't': value += '\t'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        default:
          return Problem{"dbus-daemon refuses it: its Exec has an escape other than \\s, \\t, "
                         "\\n, \\r and \\\\"};
      }
    }
    return value;
  }
  return Problem{"it has no Exec in a [D-BUS Service] group"};
}

}  // namespace quorvel::ctl::desktop
