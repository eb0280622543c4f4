#pragma once
// SkerrowRepack's command line: parsing, validation, usage, dispatch, messages and exit status.
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SkerrowRepackCore/SupportedModelSource.h"

namespace skerrow {

class RepackCommandParseError : public std::exception {
 public:
  enum class Kind { unknown, missingValue, missingRequired, invalidMode, help };
  RepackCommandParseError(Kind k, std::string payload);
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const RepackCommandParseError& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

 private:
  Kind kind_;
  std::string payload_, text_;
};

struct RepackCommandArguments {
  enum class Mode { install, writeVision, discardPartial, verifyInstall };
  Mode mode = Mode::install;
  SupportedModelSource model = SupportedModelSource::defaultRow();
  std::optional<std::string> output, textModel;
  bool overwrite = false, resume = false, dryRun = false;
  std::optional<std::string> inputTarnel;
  bool operator==(const RepackCommandArguments&) const = default;

  static RepackCommandArguments parse(const std::vector<std::string>& arguments);
  void validate() const;
  static const std::string& usage();
};

/// Environment lookups of the command: "HF_TOKEN" (the hub token, never printed or stored) and
/// "HF_ENDPOINT" (the hub address; the public hub when unset).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvironmentLookup processEnvironment();

int runRepackCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                     const EnvironmentLookup& environment);

}  // namespace skerrow
