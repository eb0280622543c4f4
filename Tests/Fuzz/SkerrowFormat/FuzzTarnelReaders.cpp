// Every reader of outside bytes in the Tarnel format and the repacker's header parser must
// either return a value or throw its typed error: no crash, no hang, no read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SkerrowFormat/TarnelManifest.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "SkerrowFormat/TarnelResidentIndex.h"
#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 6) {
      case 0: skerrow::TarnelManifestCodec::decode(text); break;
      case 1: skerrow::TarnelPackedExpertsLayoutCodec::decode(text); break;
      case 2: {
        auto header = skerrow::TarnelResidentIndexCodec::decodeHeader(data + 1, size - 1);
        skerrow::TarnelResidentIndexCodec::decodeRegion(data + 1, size - 1, header);
        break;
      }
      case 3: skerrow::TarnelVisionManifestCodec::decode(text); break;
      case 4: skerrow::TarnelVisionReceiptCodec::decode(text); break;
      default: skerrow::Safetensors::parseHeader(text, "fuzz", text.size() + 4096); break;
    }
  } catch (const skerrow::TarnelFormatError&) {
  } catch (const skerrow::RepackError&) {
  } catch (const std::exception&) {  // JSON parse errors pass through the header parser
  }
  return 0;
}
