#pragma once
// The hub settings a user gives through the environment, read the way Python's huggingface_hub
// reads them, so that both find the same cache and talk to the same endpoint:
//   HF_ENDPOINT                 the hub's address (default https://huggingface.co)
//   HF_HUB_CACHE                the cache folder; else HUGGINGFACE_HUB_CACHE; else HF_HOME/hub;
//                               else $XDG_CACHE_HOME/huggingface/hub; else ~/.cache/huggingface/hub
//   HF_TOKEN                    the access token (only from the environment; no file is read)
//   HF_HUB_OFFLINE              "1", "true", "yes" or "on": answer from the cache only
//   HF_HUB_DOWNLOAD_TIMEOUT     seconds a file transfer may go without data
//   HF_HUB_ETAG_TIMEOUT         seconds to wait for a connection and for metadata answers
#include "Hub/HubClient.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hub {

struct HubEnvironment {
  std::string endpoint = "https://huggingface.co";
  std::filesystem::path cacheDirectory;
  std::optional<std::string> token;
  bool offline = false;
  std::optional<long> downloadTimeoutSeconds;
  std::optional<long> metadataTimeoutSeconds;

  /// A variable's value, or nothing when it is unset or empty.
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;
  /// Reads the variables above through `lookup` (the process environment when absent).
  static HubEnvironment read(const Lookup& lookup = {});

  /// Client options for these settings (the cache folder, endpoint, token and timeouts).
  HubClient::Options clientOptions() const;
};

} // namespace hub
