#pragma once

// The stored JSON form of catalog entries (the imported models under "customModels").

#include "Engine/CatalogModel.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle {

class CatalogDecodingError : public std::runtime_error {
public:
    explicit CatalogDecodingError(const std::string& message) : std::runtime_error(message) {}
};

struct CatalogModelJSON {
    static const char* categoryText(CatalogModel::Category category);
    static std::optional<CatalogModel::Category> category(const std::string& text);
    static const char* backendText(CatalogModel::Backend backend);
    static std::optional<CatalogModel::Backend> backend(const std::string& text);

    // A JSON array of entries; throws CatalogDecodingError when any entry is malformed, or when
    // the text is not an array (or larger than 16 MiB).
    static std::vector<CatalogModel> decodeList(const std::string& json);
    static std::string encodeList(const std::vector<CatalogModel>& models);
    // One entry as a JSON object text.
    static std::string encode(const CatalogModel& model);
    static CatalogModel decode(const std::string& json);
};

} // namespace brindle
