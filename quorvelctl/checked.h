// How quorvelctl's own helpers report that they failed: as a value, the way
// the platform's operations return a PlatformError, so that a failure cannot
// be overlooked beside a result that looks usable.
#pragma once

#include <string>
#include <variant>

namespace quorvel::ctl {

// Why a helper of the tool failed, in words for one line of a message or a
// report. It carries no code: every such failure ends as that line, and no
// caller acts on the kind of failure.
struct Problem {
  std::string text;
};

// What a helper found, or why it could not.
template <class T>
using Checked = std::variant<T, Problem>;

}  // namespace quorvel::ctl
