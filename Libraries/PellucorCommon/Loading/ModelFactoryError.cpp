/*
 * Reduces a decoding or parsing exception to one short phrase for a ModelFactoryError, choosing it
 * by the exception's dynamic type.
 */
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include <nlohmann/json.hpp>

namespace pellucor {

std::string ModelFactoryError::decodingDetail(const std::exception& error) {
  if (const auto* decoding = dynamic_cast<const DecodingError*>(&error)) {
    const std::string& path = decoding->codingPath();
    switch (decoding->kind()) {
    case DecodingError::Kind::typeMismatch: return "Type mismatch at '" + path + "'";
    case DecodingError::Kind::valueNotFound: return "Missing value at '" + path + "'";
    case DecodingError::Kind::keyNotFound: return "Missing field '" + path + "'";
    // An empty path means the fault lies with the document as a whole, so no location is given.
    case DecodingError::Kind::dataCorrupted: return path.empty() ? "Invalid JSON" : "Invalid data at '" + path + "'";
    // Leaves the switch and falls back to the error's own text.
    case DecodingError::Kind::other: break;
    }
    return decoding->what();
  }
  // A document that does not parse at all.
  if (dynamic_cast<const Json5Error*>(&error) || dynamic_cast<const nlohmann::json::parse_error*>(&error))
    return "Invalid JSON";
  // Any other exception keeps its message unchanged.
  return error.what();
}

} // namespace pellucor
