#pragma once

// The switches `brindle` acts on before it opens a window: "--version", "--help", and a reply
// written to the terminal ("--model <folder> --prompt <text>"). Everything else goes on to the
// window (its own switches and Qt's).

#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct CommandLine {
    enum class Action { window, version, help, reply, usageError };

    Action action = Action::window;
    std::optional<std::string> model;  // "--model <folder>" / "--model=<folder>"
    std::optional<std::string> prompt; // "--prompt <text>" / "--prompt=<text>"
    std::string error;                 // why the arguments cannot be used (usageError)

    // `arguments` as the program received them, the program's name first.
    static CommandLine parse(const std::vector<std::string>& arguments);
    // "Brindle <version>"
    static std::string versionText();
    static std::string helpText();
};

} // namespace brindle
