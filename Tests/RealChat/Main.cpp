// The real-chat suite's entry point. Besides the tests it prepares the folders the fixture script
// reads:
//   real_chat_tests --prepare <folder> <repo> <revision>
// fetches the model into the hub cache, writes <folder>/float32, <folder>/q8 and <folder>/q4 and
// prints one JSON line naming the snapshot and the three folders.
#include "RealModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--prepare") {
    if (argc != 5) {
      std::fprintf(stderr, "usage: %s --prepare <folder> <repo> <revision>\n", argv[0]);
      return 2;
    }
    try {
      const std::filesystem::path folder = argv[2];
      const auto snapshot = realchat::fetchModel(argv[3], argv[4]);
      const auto float32 = realchat::float32Copy(snapshot, folder / "float32");
      nlohmann::json out = {{"snapshot", snapshot.string()}, {"float32", float32.string()}};
      for (int bits : {8, 4})
        out["q" + std::to_string(bits)] = realchat::quantizedCopy(float32, folder / ("q" + std::to_string(bits)), bits).string();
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
