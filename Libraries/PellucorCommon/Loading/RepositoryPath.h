#pragma once
// The rule for paths that come from outside and are joined to a model directory (a model
// subdirectory, the shard names of a checkpoint index): a canonical repository-relative path,
// i.e. not empty, not absolute, no empty, "." or ".." component, no control or format
// characters and none of \ * ? [ ] { }.
#include <string_view>

namespace pellucor {

bool isCanonicalRelativePath(std::string_view text);

} // namespace pellucor
