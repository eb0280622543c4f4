// Untrusted names from the hub: repository ids, paths, revisions, "Link" headers, file selection.
#include "Hub/LinkHeader.h"
#include "Hub/RepoID.h"
#include "Hub/Sha256.h"
#include "Hub/SnapshotDownloader.h"

#include <gtest/gtest.h>

using namespace hub;

// parse splits at the first slash, so a/b/c has the name b/c, and refuses an id with an empty
// side. isSafeRepoID also looks at each segment.
TEST(HubNames, RepoIDParseAndSafety) {
  EXPECT_EQ(RepoID::parse("Org/Model")->cacheFolderName(), "models--Org--Model");
  EXPECT_EQ(RepoID::parse("a/b/c")->name, "b/c");
  EXPECT_EQ(RepoID::parse("a/b/c")->cacheFolderName(), "models--a--b--c");
  for (const char* bad : {"a/", "/a", "a", ""}) EXPECT_FALSE(RepoID::parse(bad)) << bad;
  EXPECT_TRUE(isSafeRepoID("mlx-community/Qwen3-4B-4bit"));
  // Each of these has an empty, . or .. segment, except the last, which ends in a line break.
  for (const char* bad : {"../x", "a/..", "a/b/../c", "a//b", "/a/b", "a/b/", "a/./b", "..//x", "a/b\n"})
    EXPECT_FALSE(isSafeRepoID(bad)) << bad;
}

TEST(HubNames, CanonicalPathsAndRevisions) {
  EXPECT_TRUE(isCanonicalRelativePath("dir/config.json"));
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "./a", "a/.", "a\\b", "a/\x01"})
    EXPECT_FALSE(isCanonicalRelativePath(bad)) << bad;
  // The length is passed because a plain C string would end at the zero byte and test just the
  // name a.
  EXPECT_FALSE(isCanonicalRelativePath(std::string("a\0b", 3)));
  EXPECT_TRUE(isSafeRevision("main"));
  EXPECT_TRUE(isSafeRevision("refs/pr/1"));
  EXPECT_FALSE(isSafeRevision("../main"));
  EXPECT_FALSE(isSafeRevision("ma in"));
  EXPECT_TRUE(isCommitHash(std::string(40, 'a')));
  EXPECT_FALSE(isCommitHash(std::string(40, 'A')));
  // The slash stays a separator, while the percent sign becomes %25 and the question mark %3F, so
  // a file name can't begin a query or pass for an escape already made.
  EXPECT_EQ(percentEncodePath("a b/c%d?.json"), "a%20b/c%25d%3F.json");
}

// nextLink takes a target only from angle brackets, and only if rel, compared without regard to
// case, holds next among its space-separated words. A quote left open gives no link.
TEST(HubNames, NextLinkTable) {
  struct Case {
    const char* header;
    std::optional<std::string> next;
  } cases[] = {
      {"<https://h/p2>; rel=\"next\"", "https://h/p2"},
      {"<https://h/p0>; rel=prev, <https://h/p2>; rel=\"prev next\"", "https://h/p2"},
      {"<https://h/p2>; REL=NEXT", "https://h/p2"},
      {"  <u>;rel=next;title=x", "u"},
      {"<https://h/p0>; rel=prev", std::nullopt},
      {"https://h/p2; rel=next", std::nullopt},
      {"<https://h/p2", std::nullopt},
      {"", std::nullopt},
      {"<u>", std::nullopt},
      {"<u>; rel=\"next", std::nullopt},
      // White space is Unicode white space: a no-break space, an em space, a line separator.
      {"<u>;\u00a0rel=next", "u"},
      {"<p0>; rel=prev,\u2003<p2>; rel=\"prev\u2003next\"", "p2"},
      {"\u2028<u>; rel=next", "u"},
  };
  for (const auto& c : cases) EXPECT_EQ(nextLink(c.header), c.next) << c.header;
}

TEST(HubNames, SameOriginResolution) {
  EXPECT_EQ(resolveSameOrigin("http://127.0.0.1:5/api/x?a=1", "/api/y?c=2"), "http://127.0.0.1:5/api/y?c=2");
  EXPECT_EQ(resolveSameOrigin("http://h/api/x", "y"), "http://h/api/y");
  // A target of a query alone keeps the page's path; dot segments are taken out, as a browser does.
  EXPECT_EQ(resolveSameOrigin("http://h/api/x/tree/main?recursive=true", "?recursive=true&cursor=2"),
            "http://h/api/x/tree/main?recursive=true&cursor=2");
  // The last segment, main, is dropped first; then .. takes out tree, which leaves /api/x/ before
  // y.
  EXPECT_EQ(resolveSameOrigin("http://h/api/x/tree/main", "../y?c=1"), "http://h/api/x/y?c=1");
  EXPECT_EQ(resolveSameOrigin("http://h/api/x", "/a/./b/../c"), "http://h/a/c");
  EXPECT_EQ(resolveSameOrigin("http://h/api/x", "/../../c"), "http://h/c");
  EXPECT_FALSE(resolveSameOrigin("http://h/api/x", "http://evil/api"));
  // Two leading slashes name a host, so this target would keep just the scheme and move to evil.
  EXPECT_FALSE(resolveSameOrigin("http://h/api/x", "//evil/api"));
  EXPECT_FALSE(resolveSameOrigin("http://h/api/x", "file:///etc/passwd"));
}

TEST(HubNames, FileSelection) {
  std::optional<std::string> sub = "sub";
  struct Case {
    const char* path;
    std::optional<std::string> subfolder;
    // nullopt means the file is not selected; otherwise this is its path with the subfolder taken
    // off. Weights are taken only from the top of the chosen folder, JSON and Jinja files also
    // from below it.
    std::optional<std::string> local;
  } cases[] = {
      {"sub/model.safetensors", sub, "model.safetensors"},
      {"sub/x/config.json", sub, "x/config.json"},
      {"sub/x/config.json", std::string("sub/"), "x/config.json"},
      {"sub/x/model.safetensors", sub, std::nullopt},
      {"sub/mtp.safetensors", sub, std::nullopt},
      {"other/config.json", sub, std::nullopt},
      {"subx/config.json", sub, std::nullopt},
      {"mtp.safetensors", std::nullopt, std::nullopt},
      {"dir/model.safetensors", std::nullopt, std::nullopt},
      {"dir/config.json", std::nullopt, "dir/config.json"},
      {"chat_template.jinja", std::nullopt, "chat_template.jinja"},
      {"README.md", std::nullopt, std::nullopt},
      {"tokenizer.model", std::nullopt, std::nullopt},
      {"../evil.json", std::nullopt, std::nullopt},
      {"a//b.json", std::nullopt, std::nullopt},
      {"./c.json", std::nullopt, std::nullopt},
      {"/abs.json", std::nullopt, std::nullopt},
      {"sub/../x.json", sub, std::nullopt},
  };
  // A subfolder matches whole segments, with or without its closing slash: sub/ selects
  // sub/x/config.json, but sub does not select subx/config.json.
  for (const auto& c : cases) EXPECT_EQ(SnapshotDownloader::localPath(c.path, c.subfolder), c.local) << c.path;
}

TEST(HubNames, ListingPagesDecode) {
  auto files = SnapshotDownloader::remoteFiles(
      R"([{"type":"directory","path":"dir"},
          {"type":"file","path":"model.safetensors","size":10,"lfs":{"oid":"  SHA256:ABCDEF  ","size":10}},
          {"type":"file","path":"config.json"},
          {"type":"file","path":"README.md","size":3}])",
      std::nullopt);
  ASSERT_EQ(files.size(), 2u);
  // Blanks around the oid and its prefix are removed, even with the prefix in capitals, yet the
  // digest keeps its own letter case.
  EXPECT_EQ(files[0].sha256, "ABCDEF");
  EXPECT_EQ(files[0].size, 10);
  // A missing size reads as 0 instead of failing the page, while a size of the wrong type, as
  // below, makes the whole page throw.
  EXPECT_EQ(files[1].size, 0);
  EXPECT_FALSE(files[1].sha256);
  for (const char* bad : {"{}", "[{\"type\":\"file\"}]", "[{\"path\":1,\"type\":\"file\"}]", "not json",
                          "[{\"type\":\"file\",\"path\":\"a.json\",\"size\":\"x\"}]"})
    EXPECT_THROW(SnapshotDownloader::remoteFiles(bad, std::nullopt), std::exception) << bad;
  // Nothing left after trimming, or after the prefix, means no digest rather than an empty one.
  EXPECT_EQ(normalizedSHA256(std::string(" \n")), std::nullopt);
  EXPECT_EQ(normalizedSHA256(std::string("\u00a0sha256:ABC\u2028")), "ABC");
  EXPECT_EQ(normalizedSHA256(std::string("sha256:")), std::nullopt);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HubNames, StagedFilesStayInsideStaging) {
  std::filesystem::path staging = "/tmp/x.partial";
  EXPECT_EQ(SnapshotDownloader::safeStagedFileURL(staging, "a/b.json"), std::filesystem::path("/tmp/x.partial/a/b.json"));
  // a//b would stay inside staging and is still refused: the path has to be canonical as well as
  // contained.
  for (const char* bad : {"../y", "", "/etc/passwd", "a/../../b", "a//b"})
    EXPECT_FALSE(SnapshotDownloader::safeStagedFileURL(staging, bad)) << bad;
  // Staging stands beside the destination, not in it, so a half-finished download does not show up
  // in the model's own folder.
  EXPECT_EQ(SnapshotDownloader::stagingDirectory("/m/Org/Name"), std::filesystem::path("/m/Org/Name.partial"));
}
