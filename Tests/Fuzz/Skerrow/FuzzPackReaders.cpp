// The engine's readers of untrusted pack metadata: manifest (both readings and the checks
// against an architecture), both layout decoders, the resident index (v1 and legacy rules)
// and the install receipt. Any input must end in a value or a typed error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/PackedExpertsLayoutReader.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentIndexReader.h"
#include "Skerrow/Infrastructure/ModelIO/VerifiedInstallReceipt.h"
#include "SkerrowFormat/TarnelFormat.h"

using namespace skerrow;

template <class F>
static void guarded(F&& f) {
  try {
    f();
  } catch (const ModelError&) {
  } catch (const TarnelFormatError&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  guarded([&] { ManifestReader::decode(bytes, ArchConfig::gemma4_26B_A4B()); });
  guarded([&] {
    Manifest m;
    m.numLayers = 2;
    m.expertsPerLayer = 4;
    m.expertStride = 16384;
    PackedExpertsLayoutReader::decodeV1(bytes, &m);
  });
  guarded([&] { PackedExpertsLayoutReader::decodeLegacy(bytes); });
  guarded([&] { VerifiedInstallReceiptReader::decode(bytes); });
  static int fd = ::memfd_create("fuzz-resident-index", MFD_CLOEXEC);
  if (fd >= 0 && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size))
    guarded([&] { ResidentIndexReader::load(fd, "model_weights.bin"); });
  return 0;
}
