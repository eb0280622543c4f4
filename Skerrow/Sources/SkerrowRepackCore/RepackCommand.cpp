/*
 * Runs the command line from argument list to exit status. parse fills a RepackCommandArguments
 * and validates it, and runRepackCommand then dispatches on the mode to the verifier, the discard
 * step, the vision companion installer or the text installer. Results go to the out stream, while
 * errors and installer notices go to err. The status is 0 for success or help, 2 for a bad command
 * line and 1 when the chosen operation fails. The dispatch code dereferences optional arguments
 * without checking them, so it depends on validate having run first.
 */
#include "SkerrowRepackCore/RepackCommand.h"

#include <cstdlib>
#include <ostream>

#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/RemoteStreamingRepacker.h"
#include "SkerrowRepackCore/RemoteVisionCompanionInstaller.h"
#include "SkerrowRepackCore/VerifiedInstallTool.h"

namespace skerrow {
using Kind = RepackCommandParseError::Kind;
using Mode = RepackCommandArguments::Mode;

// The message is built once here, so what() can hand out a pointer into text_ without allocating.
// For invalidMode the payload is already a full sentence and is used as it stands.
RepackCommandParseError::RepackCommandParseError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {
  switch (kind_) {
    case Kind::unknown: text_ = "unknown argument: " + payload_; break;
    case Kind::missingValue: text_ = "missing value for " + payload_; break;
    case Kind::missingRequired: text_ = "missing required argument: " + payload_; break;
    case Kind::invalidMode: text_ = payload_; break;
    case Kind::help: text_ = "help"; break;
  }
}

// The text is a function-local static, so the returned reference stays valid for later callers and
// is built on first use.
const std::string& RepackCommandArguments::usage() {
  static const std::string text =
      "Usage:\n"
      "  SkerrowRepack [--model <gemma4|gemma4-qat|qwen36|quenby15|lfm25|flint>] --output <model.tarnel> [--overwrite] [--resume]\n"
      "  SkerrowRepack [--model <gemma4|gemma4-qat|qwen36|quenby15|lfm25|flint>] --dry-run --output <model.tarnel>\n"
      "  SkerrowRepack --write-vision --model <gemma4|gemma4-qat> --text-model <text.tarnel> --output <name.vision.tarnel> [--overwrite] [--resume]\n"
      "  SkerrowRepack --discard-partial --output <model.tarnel>\n"
      "  SkerrowRepack --verify-install --input-tarnel <model.tarnel>\n"
      "  SkerrowRepack --help\n"
      "\n"
      "The installer streams the selected checkpoint (default: the supported Gemma 4\n"
      "checkpoint) from Hugging Face and repackages it without materializing the\n"
      "source checkpoint on disk. Set HF_TOKEN only if Hugging Face requests\n"
      "authentication. A cancelled or interrupted download can be continued with\n"
      "--resume or removed with --discard-partial.\n"
      "\n"
      "Vision-write mode streams only the 358 vision tensors from a pinned Gemma\n"
      "revision into a companion directory bound to an existing text .tarnel. Pass\n"
      "--text-model for the text pack and --output for the companion\n"
      "(Name.vision.tarnel). --model must be gemma4 or gemma4-qat; every other\n"
      "model is rejected. Use --resume or --overwrite the same way as a text\n"
      "install.";
  return text;
}

// Reads the arguments from left to right and throws at the first one it can't accept. Defaults
// come from the member initialisers, so a run without --model uses
// SupportedModelSource::defaultRow().
RepackCommandArguments RepackCommandArguments::parse(const std::vector<std::string>& args) {
  RepackCommandArguments a;
  // Index 0 is the program name, as in argv, so a caller that builds the vector by hand must put
  // something there.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help travels as an exception to leave the loop and skip validation, so "--help" works
    // without --output. An unknown argument placed before it is still reported first.
    if (arg == "--help") throw RepackCommandParseError(Kind::help, "");
    // The mode flags share one field, so the last one given decides: "--verify-install
    // --write-vision" ends up as writeVision.
    if (arg == "--overwrite") a.overwrite = true;
    else if (arg == "--resume") a.resume = true;
    else if (arg == "--discard-partial") a.mode = Mode::discardPartial;
    else if (arg == "--verify-install") a.mode = Mode::verifyInstall;
    else if (arg == "--write-vision") a.mode = Mode::writeVision;
    else if (arg == "--dry-run") a.dryRun = true;
    else if (arg == "--model" || arg == "--source") {
      if (i + 1 >= args.size()) throw RepackCommandParseError(Kind::missingValue, arg);
      // Advancing i here consumes the value, so the loop doesn't read it again as an option. The
      // bounds check above must come first.
      const std::string& name = args[++i];
      auto row = SupportedModelSource::named(name);
      if (!row) {
        std::string names;
        // Builds the list of accepted names from the table itself, so a new model row shows up in
        // this message without an edit here.
        for (const auto& r : SupportedModelSource::all()) names += (names.empty() ? "" : ", ") + r.name;
        throw RepackCommandParseError(Kind::invalidMode, "unknown model \"" + name + "\"; supported: " + names);
      }
      a.model = *row;
    } else if (arg == "--output" || arg == "--input-tarnel" || arg == "--text-model") {
      if (i + 1 >= args.size()) throw RepackCommandParseError(Kind::missingValue, arg);
      // The next argument is taken as the value whatever it looks like, and a repeated option
      // replaces the earlier value.
      const std::string& value = args[++i];
      if (arg == "--output") a.output = value;
      else if (arg == "--input-tarnel") a.inputTarnel = value;
      else a.textModel = value;
    } else {
      throw RepackCommandParseError(Kind::unknown, arg);
    }
  }
  // Validation waits until every argument is read, so the order of flags on the command line
  // doesn't affect these checks.
  a.validate();
  return a;
}

// Checks each mode against the options it accepts. The first failing test picks the message, so
// the order of the tests decides what the user sees when several things are wrong.
void RepackCommandArguments::validate() const {
  // These helpers return the error instead of throwing it, which keeps a visible throw at each
  // call site.
  auto invalid = [](const char* m) { return RepackCommandParseError(Kind::invalidMode, m); };
  auto missing = [](const char* o) { return RepackCommandParseError(Kind::missingRequired, o); };
  if (resume && mode == Mode::discardPartial) throw invalid("--resume and --discard-partial are mutually exclusive");
  switch (mode) {
    case Mode::install:
      if (!output) throw missing("--output");
      if (inputTarnel) throw invalid("--input-tarnel requires --verify-install");
      if (textModel) throw invalid("--text-model requires --write-vision");
      break;
    case Mode::discardPartial:
      if (!output) throw missing("--output");
      if (inputTarnel || textModel || overwrite) throw invalid("--discard-partial only accepts --output");
      if (dryRun) throw invalid("--discard-partial does not accept --dry-run");
      break;
    case Mode::writeVision:
      // Without --model this tests the default row, since the field is never empty.
      if (!model.supportsVisionCompanion()) throw invalid("vision-write accepts only --model gemma4 or gemma4-qat");
      if (!textModel) throw missing("--text-model");
      if (!output) throw missing("--output");
      if (inputTarnel) throw invalid("--input-tarnel is not used with --write-vision");
      if (dryRun) throw invalid("vision-write does not accept --dry-run");
      break;
    case Mode::verifyInstall:
      if (!inputTarnel) throw missing("--input-tarnel");
      if (output || textModel || overwrite || resume) throw invalid("verification accepts only --input-tarnel");
      if (dryRun) throw invalid("verification does not accept --dry-run");
      break;
  }
}

EnvironmentLookup processEnvironment() {
  // A variable that is set to nothing still yields an engaged optional; only an unset one gives
  // nullopt. The value is copied into a string because the buffer from getenv can change with
  // later environment calls.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Joins prefix, message and newline first, so the line reaches the stream in one write, and then
// flushes it.
static void failure(std::ostream& err, const std::string& prefix, const std::exception& e) {
  std::string line = prefix + e.what() + "\n";
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
  err.flush();
}

// Expected failures are reported through the return value. The environment comes in as a function,
// so a caller can supply its own values instead of the real process environment.
int runRepackCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const EnvironmentLookup& env) {
  RepackCommandArguments a;
  try {
    a = RepackCommandArguments::parse(args);
  } catch (const RepackCommandParseError& e) {
    if (e.kind() == Kind::help) {
      out << RepackCommandArguments::usage() << "\n";
      return 0;
    }
    err << "error: " << e.what() << "\n\n" << RepackCommandArguments::usage() << "\n";
    err.flush();
    return 2;
  }
  const std::string hub = env("HF_ENDPOINT").value_or(kDefaultHubEndpoint);
  // Captures err by reference, so the stream must outlive the installer that holds this callback.
  auto notice = [&err](const std::string& line) { err << line << "\n"; };
  switch (a.mode) {
    case Mode::verifyInstall:
      try {
        // validate guarantees that inputTarnel is set in this mode, which makes the dereference
        // valid; the same holds for output and textModel in the cases below.
        auto r = VerifiedInstallTool::verify({*a.inputTarnel});
        out << "Verified " << r.fileCount << " files (" << r.bytesVerified << " bytes)\n";
        out << "Receipt: " << r.receiptPath << "\n";
        return 0;
      } catch (const std::exception& e) {
        failure(err, "verification failed: ", e);
        return 1;
      }
    case Mode::discardPartial:
      try {
        RemoteStreamingRepacker::discardPartial(*a.output);
        out << "Discarded saved download for " << *a.output << "\n";
        return 0;
      } catch (const std::exception& e) {
        failure(err, "discard failed: ", e);
        return 1;
      }
    case Mode::writeVision:
      try {
        auto options = RemoteVisionCompanionOptions::fromSource(a.model, tarnelStandardizePath(*a.textModel),
                                                                tarnelStandardizePath(*a.output), env("HF_TOKEN"),
                                                                a.overwrite, a.resume, hub);
        // fromSource doesn't receive the callback, so it has to be set before the options are
        // passed to the installer.
        options.notice = notice;
        RepackAudit audit;
        RemoteVisionCompanionInstaller installer(options, audit);
        auto r = installer.run(nullptr);
        out << "Installed vision companion for " << a.model.displayName << "\n";
        out << "Source revision: " << r.resolvedCommit << "\n";
        out << "Download bytes: " << r.remoteBytesToDownload << "\n";
        out << "Companion: " << r.outputDir << "\n";
        return 0;
      } catch (const std::exception& e) {
        failure(err, "vision-write failed: ", e);
        return 1;
      }
    case Mode::install:
      try {
        auto options = RemoteStreamingRepackOptions::fromSource(a.model, *a.output, env("HF_TOKEN"), a.overwrite, a.resume,
                                                                a.dryRun, hub);
        options.notice = notice;
        RepackAudit audit;
        RemoteStreamingRepacker repacker(options, audit);
        auto r = repacker.run(nullptr);
        // A dry run goes through the same call and prints the same summary; only this verb
        // differs.
        out << (a.dryRun ? "Validated " : "Installed ") << a.model.displayName << "\n";
        out << "Source revision: " << r.resolvedCommit << "\n";
        out << "Download bytes: " << r.remoteBytesToDownload << "\n";
        out << "Model: " << r.outputDir << "\n";
        return 0;
      } catch (const std::exception& e) {
        failure(err, "install failed: ", e);
        return 1;
      }
  }
  // Each case above returns, so this is reached only if mode holds a value outside the
  // enumeration.
  return 1;
}

}  // namespace skerrow
