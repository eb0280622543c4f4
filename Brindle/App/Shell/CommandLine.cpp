/*
 * Turns the launch arguments into one action with its values, or a usage error with its text. The
 * parser walks the arguments once, taking the values of its own options and checking other
 * switches against the tables of what the window and Qt read, so that a mistyped option is
 * reported. Only after the walk is the action chosen from what was collected, so the order of the
 * options does not matter there.
 */
#include "App/Shell/CommandLine.h"

#include "App/LaunchArguments.h"

#include <algorithm>
#include <string_view>

#ifndef BRINDLE_VERSION
// Used only when the build defines no version. A definition from the build has to be a string
// literal, since it is appended to a std::string.
#define BRINDLE_VERSION "1.0"
#endif

namespace brindle {

namespace {

// The value of "--name value" or "--name=value" at `i` (advancing past a separate value);
// nothing when `arguments[i]` is another switch. `missing` is set when the value is absent.
std::optional<std::string> valueOf(const std::vector<std::string>& arguments, std::size_t& i, const std::string& name,
                                   bool& missing) {
    const std::string& a = arguments[i];
    if (a == name) {
        if (i + 1 >= arguments.size()) {
            missing = true;
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like, so "--prompt --help" asks the text
        // "--help". Moving `i` here keeps the caller's loop from reading the value again as an
        // option.
        return arguments[++i];
    }
    // Comparing with the "=" included keeps a longer name such as "--models=x" from matching
    // "--model". "--model=" yields an empty string, which counts as a value and not as a missing
    // one.
    if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) return a.substr(name.size() + 1);
    return std::nullopt;
}

// The switches the window reads (for demonstrations, screenshots and tests). Those that take a
// value have it skipped, so "--open-chat -1" is a number, not a switch.
constexpr std::string_view windowSwitches[] = {
    "--sidebar-collapsed", "--sidebar-expanded", "--capture-light", "--capture-dark", "--capture-hide-history",
    "--capture-release-video", "--open-prompt-dropdown", "--open-prompt-editor", "--open-model-dropdown",
    "--open-model-folder", "--expand-artifacts", "--seed-attachment", "--seed-error-banner", "--fake-ai-preparing",
    "--fake-vision-support"};
constexpr std::string_view windowSwitchesWithValue[] = {"--route", "--open-chat"};
// Qt's own (QGuiApplication's, and X11's), written with one dash or two.
constexpr std::string_view qtSwitches[] = {"reverse", "nograb", "dograb", "sync", "testability"};
constexpr std::string_view qtSwitchesWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowicon",
    "icon", "qwindowtitle", "title", "session", "display", "name", "visual", "style", "stylesheet", "qmljsdebugger"};

template <std::size_t N> bool among(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether `a` is a switch the window or Qt reads; `takesValue` tells whether its value follows
// as the next argument.
bool knownToTheWindow(std::string_view a, bool& takesValue) {
    takesValue = false;
    const auto equals = a.find('=');
    const std::string_view name = a.substr(0, equals);
    // The whole argument is compared, not `name`, so a switch without a value is not recognised
    // when "=something" is attached to it.
    if (among(windowSwitches, a)) return true;
    for (const auto& s : LaunchArguments::seedSwitches())
        if (a == s.flag) return true;
    // "--route=settings" is told apart by the window itself, which says how to write it.
    if (among(windowSwitchesWithValue, name)) {
        takesValue = equals == std::string_view::npos;
        return true;
    }
    // The search for the last dash starts at index 1 and goes backwards, so dashes further on are
    // not seen: "--platform" finds index 1 and "-platform" index 0, and both leave "platform".
    const std::string_view bare = name.substr(name.rfind('-', 1) + 1); // "-platform" or "--platform"
    if (equals == std::string_view::npos && among(qtSwitches, bare)) return true;
    if (among(qtSwitchesWithValue, bare)) {
        takesValue = equals == std::string_view::npos;
        return true;
    }
    return false;
}

} // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool version = false, help = false;
    // Index 0 is the program's own name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Everything after these is not Brindle's: plain arguments, or the web engine's switches.
        if (a == "--" || a == "--webEngineArgs") break;
        if (a == "--version" || a == "-v") {
            version = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        // Each call below returns nothing both for another option and for its own option without a
        // value; `missing` tells the two apart. It also keeps "--model" at the end of the line
        // from being reported as unknown by the last branch. `a` still refers to the option after
        // `i` has moved, so the error names the option. For "--model m --prompt=hi", `i` goes from
        // 1 to 2 for "m", and the next round reads "hi" at 3.
        bool missing = false;
        if (auto v = valueOf(arguments, i, "--model", missing)) {
            line.model = *v;
        } else if (auto p = valueOf(arguments, i, "--prompt", missing)) {
            line.prompt = *p;
        } else if (auto d = valueOf(arguments, i, "--download", missing)) {
            // An argument that does not start with a dash, or is a lone "-", matches no branch
            // here and is passed over without an error.
            line.download = *d;
        } else if (bool takesValue = false; a.size() > 1 && a[0] == '-' && !missing) {
            if (!knownToTheWindow(a, takesValue)) {
                line.action = Action::usageError;
                line.error = "unknown option " + a;
                return line;
            }
            // Without this skip, a value such as the "-1" of "--open-chat -1" would be checked as
            // an option of its own and refused.
            if (takesValue) ++i;
        }
        if (missing) {
            line.action = Action::usageError;
            line.error = a + " needs a value";
            return line;
        }
    }
    // Help comes before version, and both before the work options, so "--download x --help" only
    // prints the help. Errors found during the walk have already returned, so an unknown option is
    // reported even beside "--help".
    if (help) {
        line.action = Action::help;
    } else if (version) {
        line.action = Action::version;
    } else if (line.download) {
        if (line.prompt) {
            line.action = Action::usageError;
            line.error = "--download and --prompt cannot be used together";
        } else {
            line.action = Action::download;
        }
    } else if (line.prompt) {
        // An empty folder, as from "--model=", is refused like an absent one. An empty prompt is
        // let through, because only its presence is tested.
        if (!line.model || line.model->empty()) {
            line.action = Action::usageError;
            line.error = "--prompt needs a model folder: --model <folder> --prompt <text>";
        } else {
            line.action = Action::reply;
        }
    }
    // With no option that picks an action, or with "--model" alone, `action` keeps the value it
    // was constructed with.
    return line;
}

std::string CommandLine::versionText() { return std::string("Brindle ") + BRINDLE_VERSION; }

std::string CommandLine::helpText() {
    return "Usage: brindle [options]\n"
           "Chat with language models that run on this computer.\n"
           "\n"
           "  --model <folder>          open with this model folder selected (a checkpoint in the\n"
           "                            hub's layout, or an SSD-streamed model folder)\n"
           "  --model <folder> --prompt <text>\n"
           "                            answer one message in the terminal, without a window\n"
           "  --download <owner/name>   fetch a model from the Hugging Face hub into the hub cache\n"
           "                            and print its folder (HF_ENDPOINT, HF_HUB_CACHE, HF_HOME\n"
           "                            and HF_TOKEN are honoured)\n"
           "  --route settings|models   open on the settings or the models page\n"
           "  --sidebar-collapsed, --sidebar-expanded\n"
           "                            start with the conversation list hidden or shown\n"
           "  --version                 print the version and exit\n"
           "  --help                    print this help and exit\n"
           "\n"
           "Files:\n"
           "  conversations  ~/.local/share/brindle/history.sqlite ($XDG_DATA_HOME/brindle when set;\n"
           "                 a history in the older ~/.local/share/Brindle/Brindle is moved there)\n"
           "  settings       ~/.config/Brindle/Brindle.conf ($XDG_CONFIG_HOME/Brindle when set)\n"
           "  models         downloads in the hub cache: $HF_HUB_CACHE, else $HF_HOME/hub, else\n"
           "                 ~/.cache/huggingface/hub; models of earlier versions in ~/Models;\n"
           "                 model folders you open stay where they are\n";
}

} // namespace brindle
