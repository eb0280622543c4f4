/*
 * Turns environment variables into the settings of a HubClient. The read step puts every question,
 * the home folder included, to one lookup, so a lookup given by the caller replaces the process
 * environment throughout; the password database is asked when that lookup has no HOME. The
 * conversion to client options then keeps the client's own default for a timeout that was not
 * read.
 */
#include "Hub/HubEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace hub {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> processVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing counts as unset, so an empty HF_HUB_CACHE lets the next cache
  // variable decide.
  if (!value || !value[0]) return std::nullopt;
  return std::string(value);
}

std::string homeDirectory(const HubEnvironment::Lookup& get) {
  if (auto home = get("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0]) return pw->pw_dir;
  return "/tmp";
}

// "~" and "~/..." name the home folder, as Python's expanduser reads them.
fs::path expandHome(const std::string& path, const HubEnvironment::Lookup& get) {
  if (path == "~") return homeDirectory(get);
  if (path.rfind("~/", 0) == 0) return fs::path(homeDirectory(get)) / path.substr(2);
  return path;
}

bool isTrue(const std::string& value) {
  std::string v;
  for (char c : value) v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Whole seconds of a positive number ("10", "10.5" gives 10); nothing for anything else.
std::optional<long> seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number, so "10s" gives nothing. 0.5 is refused too, as it would
  // truncate to 0, and the negated comparison also catches NaN.
  if (ec != std::errc() || end != text->data() + text->size() || !(value >= 1)) return std::nullopt;
  // Capped before the cast, since converting a double that long cannot hold is undefined; "inf"
  // gives 1000000000.
  return value > 1e9 ? 1000000000L : static_cast<long>(value);
}

} // namespace

HubEnvironment HubEnvironment::read(const Lookup& lookup) {
  const Lookup get = lookup ? lookup : Lookup(processVariable);
  HubEnvironment env;
  if (auto endpoint = get("HF_ENDPOINT")) {
    env.endpoint = *endpoint;
    while (!env.endpoint.empty() && env.endpoint.back() == '/') env.endpoint.pop_back();
  }
  // The first variable found wins. The two cache variables name the hub folder itself, the later
  // ones a parent: HF_HOME=~/x gives x/hub under the home folder.
  if (auto cache = get("HF_HUB_CACHE")) {
    env.cacheDirectory = expandHome(*cache, get);
  } else if (auto legacy = get("HUGGINGFACE_HUB_CACHE")) {
    env.cacheDirectory = expandHome(*legacy, get);
  } else if (auto home = get("HF_HOME")) {
    env.cacheDirectory = expandHome(*home, get) / "hub";
  } else if (auto xdg = get("XDG_CACHE_HOME")) {
    env.cacheDirectory = expandHome(*xdg, get) / "huggingface" / "hub";
  } else {
    env.cacheDirectory = fs::path(homeDirectory(get)) / ".cache" / "huggingface" / "hub";
  }
  env.token = get("HF_TOKEN");
  if (auto offline = get("HF_HUB_OFFLINE")) env.offline = isTrue(*offline);
  env.downloadTimeoutSeconds = seconds(get("HF_HUB_DOWNLOAD_TIMEOUT"));
  env.metadataTimeoutSeconds = seconds(get("HF_HUB_ETAG_TIMEOUT"));
  return env;
}

HubClient::Options HubEnvironment::clientOptions() const {
  HubClient::Options o;
  o.endpoint = endpoint;
  o.cacheDirectory = cacheDirectory;
  o.token = token;
  if (metadataTimeoutSeconds) o.connectTimeoutSeconds = *metadataTimeoutSeconds;
  if (downloadTimeoutSeconds) o.stallSeconds = *downloadTimeoutSeconds;
  o.offline = offline;
  return o;
}

} // namespace hub
