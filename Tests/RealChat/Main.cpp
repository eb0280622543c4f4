// The real-chat suite's entry point. Besides the tests it prepares the folders the fixture script
// reads:
//   real_chat_tests --prepare <folder> <repo> <revision> [--from-snapshot | --float32-only]
// fetches the model into the hub cache, writes <folder>/float32 (the hub's weights widened to
// float32), <folder>/q8 and <folder>/q4 (our conversions of the hub's weights as they are:
// bfloat16 scales for a bfloat16 model, as users' conversions and the hub's quantized
// checkpoints have, so that the model runs in bfloat16 as theirs do) and prints one JSON line
// naming the snapshot and the folders. With --from-snapshot no float32 copy is written (for
// speed measurements); with --float32-only there are no conversions.
#include "RealModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--prepare") {
    const std::string variant = argc == 6 ? argv[5] : "";
    const bool fromSnapshot = variant == "--from-snapshot", float32Only = variant == "--float32-only";
    if (argc != 5 && !fromSnapshot && !float32Only) {
      std::fprintf(stderr, "usage: %s --prepare <folder> <repo> <revision> [--from-snapshot | --float32-only]\n", argv[0]);
      return 2;
    }
    try {
      const std::filesystem::path folder = argv[2];
      const auto snapshot = realchat::fetchModel(argv[3], argv[4]);
      nlohmann::json out = {{"snapshot", snapshot.string()}};
      if (!fromSnapshot) out["float32"] = realchat::float32Copy(snapshot, folder / "float32").string();
      for (int bits : float32Only ? std::vector<int>{} : std::vector<int>{8, 4})
        out["q" + std::to_string(bits)] = realchat::quantizedCopy(snapshot, folder / ("q" + std::to_string(bits)), bits).string();
      std::printf("%s\n", out.dump().c_str());
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
