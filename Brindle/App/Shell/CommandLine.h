#pragma once

// The switches `brindle` acts on before it opens a window: "--version", "--help", a reply
// written to the terminal ("--model <folder> --prompt <text>") and a model fetched from the hub
// ("--download <owner/name>"). The switches the window and Qt read go on to the window; any other
// switch is refused as unknown, before a window opens.

#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct CommandLine {
    enum class Action { window, version, help, reply, download, usageError };

    Action action = Action::window;
    std::optional<std::string> model;  // "--model <folder>" / "--model=<folder>"
    std::optional<std::string> prompt; // "--prompt <text>" / "--prompt=<text>"
    std::optional<std::string> download; // "--download <owner/name>" / "--download=<owner/name>"
    std::string error;                 // why the arguments cannot be used (usageError)

    // `arguments` as the program received them, the program's name first.
    static CommandLine parse(const std::vector<std::string>& arguments);
    // "Brindle <version>"
    static std::string versionText();
    static std::string helpText();
};

} // namespace brindle
