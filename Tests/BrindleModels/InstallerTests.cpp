// The repacker child-process installer with stand-in helper programs, and the install check.
#include "Models/StreamedInstallValidation.h"
#include "Models/StreamedModelInstaller.h"
#include "Models/StreamedMoEInstall.h"

#include "Hub/HubError.h"
#include "../Skerrow/PackFixture.h"
#include "Skerrow/Infrastructure/ModelIO/VerifiedInstallReceipt.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "SkerrowRepackCore/SupportedModelSource.h"
#include "SkerrowRepackCore/VerifiedInstallTool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace brindle;
namespace fs = std::filesystem;

namespace {

// Gives the running test its own empty folder, named after suite and test. It is cleared at the
// start and not at the end, so a failed run can be looked at. Call it once per test: a second call
// would delete what the first one's files hold.
fs::path scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "scratch" / "models" / (std::string(info->test_suite_name()) + "." + info->name());
    // Several helpers append to their log with ">>", so leftovers from an earlier run would change
    // the counts.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads the bytes unchanged. A missing file gives an empty string, so a helper that never ran
// shows up as a text mismatch.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stand-in repacker: a small program run directly (its own interpreter line), never through a
// shell command line of ours.
fs::path helper(const fs::path& dir, const std::string& body) {
    // The name is fixed, so each call in the same folder replaces the earlier program, also for an
    // installer already built on that path.
    fs::path p = dir / "fake-repack";
    // The temporary stream closes at the end of this statement. A file still open for writing
    // could not be executed on Linux.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
}

// The lookup returns a pointer, and these shortcuts rely on both ids being in the variant table.
const StreamedMoEVariant& qwen() { return *StreamedMoEInstall::variant("streamed-moe/qwen3.6-35b-a3b-4bit"); }
const StreamedMoEVariant& gemma() { return *StreamedMoEInstall::variant("streamed-moe/gemma-4-26b-a4b-it-4bit"); }

// An empty optional means "no error", so any output folder passes and the tests can look at the
// child process alone.
StreamedModelInstaller::Validator accept() {
    return [](const fs::path&, const StreamedMoEVariant&) { return std::optional<std::string>(); };
}

} // namespace

TEST(Installer, ArgumentsCheckpointsAndTails) {
    fs::path dir = scratch();
    fs::path out = dir / "Qwen3.6-35B-A3B.tarnel";
    using V = std::vector<std::string>;
    V base = {"--model", "qwen36", "--output", out.string(), "--overwrite"};
    EXPECT_EQ(StreamedModelInstaller::textInstallArguments(qwen(), out), base);
    // A checkpoint says how far the download got, but the data lies in the partial folder. Without
    // that folder there is nothing to resume, so the flag appears only when both exist.
    std::ofstream(out.string() + ".resume.json") << "{}";
    EXPECT_EQ(StreamedModelInstaller::textInstallArguments(qwen(), out), base) << "checkpoint without partial folder";
    fs::create_directories(out.string() + ".partial");
    base.push_back("--resume");
    EXPECT_EQ(StreamedModelInstaller::textInstallArguments(qwen(), out), base);
    EXPECT_EQ(StreamedModelInstaller::visionInstallArguments(gemma(), "/m/G.tarnel", "/m/G.vision.tarnel"),
              (V{"--write-vision", "--model", "gemma4", "--text-model", "/m/G.tarnel", "--output", "/m/G.vision.tarnel",
                 "--overwrite"}));
    // The companion name is put before the suffix and a trailing slash is ignored. A bare
    // ".tarnel" has no name to build on, and "G" lacks the suffix, so neither has a companion.
    EXPECT_EQ(StreamedModelInstaller::companionDirectory("/m/G.tarnel/"), fs::path("/m/G.vision.tarnel"));
    EXPECT_FALSE(StreamedModelInstaller::companionDirectory("/m/.tarnel"));
    EXPECT_FALSE(StreamedModelInstaller::companionDirectory("/m/G"));

    fs::path cp = dir / "cp.json";
    std::ofstream(cp) << R"({"totalSourceBytes":0,"completedRanges":[]})";
    // A total of zero gives no progress at all, since no fraction can be formed from it.
    EXPECT_FALSE(StreamedModelInstaller::checkpointProgress(cp, false));
    // 30 + 20 = 50 of 100 gives 0.5. The unknown key "x" is ignored.
    std::ofstream(cp) << R"({"totalSourceBytes":100,"completedRanges":[{"sourceBytes":30},{"sourceBytes":20}],"x":1})";
    auto half = StreamedModelInstaller::checkpointProgress(cp, true);
    ASSERT_TRUE(half);
    EXPECT_DOUBLE_EQ(*half->fraction, 0.5);
    EXPECT_EQ(half->downloadedBytes, 50u);
    EXPECT_TRUE(half->isVision);
    EXPECT_EQ(half->title(), "Downloading vision pack");
    std::ofstream(cp) << R"({"totalSourceBytes":100,"completedRanges":[{"sourceBytes":90},{"sourceBytes":30}]})";
    // 90 + 30 = 120 exceeds the total of 100. The fraction stops at 0.98, leaving room for the
    // steps after the download, while the byte count is reported uncapped.
    EXPECT_DOUBLE_EQ(*StreamedModelInstaller::checkpointProgress(cp, false)->fraction, 0.98);
    EXPECT_EQ(StreamedModelInstaller::checkpointProgress(cp, false)->downloadedBytes, 120u);
    // An addition past the 64-bit range restarts the sum at the total; later ranges still add.
    std::ofstream(cp) << R"({"totalSourceBytes":100,"completedRanges":[{"sourceBytes":18446744073709551615},)"
                         R"({"sourceBytes":5},{"sourceBytes":3}]})";
    // The first range fills the 64-bit sum exactly. Adding 5 would overflow, so the sum becomes
    // 100, and the last range makes it 103.
    EXPECT_EQ(StreamedModelInstaller::checkpointProgress(cp, false)->downloadedBytes, 103u);
    std::ofstream(cp) << R"({"completedRanges":[]})";
    // A missing total is treated like a zero one.
    EXPECT_FALSE(StreamedModelInstaller::checkpointProgress(cp, false));

    // The stray byte becomes one replacement character and the outer white space goes. The literal
    // is split because a hex escape would otherwise take in the letters "abc".
    EXPECT_EQ(StreamedModelInstaller::tailText("  \n\x80" "abc\n"), "\xEF\xBF\xBD" "abc");
    EXPECT_EQ(StreamedModelInstaller::tailText("\u3000failed\u00a0\n"), "failed");
    // One replacement character per invalid sequence: a cut three-byte character gives one, an
    // overlong form is not passed through.
    EXPECT_EQ(StreamedModelInstaller::tailText("abc\xE2\x82" "def"), "abc\uFFFD" "def");
    // 0xC0 can never start a character and 0x80 cannot stand alone, so each is replaced on its
    // own.
    EXPECT_EQ(StreamedModelInstaller::tailText("a\xC0\x80" "b"), "a\uFFFD\uFFFD" "b");
}

TEST(Installer, RunsTheHelperReportsProgressAndKeepsTheErrorTail) {
    fs::path dir = scratch();
    // The "models" folder is not created here. The helper's checkpoint write succeeds only if the
    // installer makes the parent folder before starting it.
    fs::path out = dir / "models" / "Qwen3.6-35B-A3B.tarnel";
    fs::path log = dir / "args.txt";
    // Logs its arguments one per line, writes a checkpoint of 4 bytes out of 10, and then waits a
    // second so that the installer, which reads the file while the child runs, has time to report
    // it.
    auto ok = helper(dir, "for a in \"$@\"; do echo \"$a\" >> '" + log.string() + "'; done\n"
                          "printf '{\"totalSourceBytes\":10,\"completedRanges\":[{\"sourceBytes\":4}]}' > '" +
                              out.string() + ".resume.json'\nsleep 1\nmkdir -p '" + out.string() + "'\nexit 0");
    std::vector<StreamedInstallProgress> reports;
    // The lock lets the callback run on a thread other than the one calling install.
    std::mutex m;
    StreamedModelInstaller installer(ok, accept());
    installer.install(qwen(), out, false, [&](const StreamedInstallProgress& p) {
        std::lock_guard lock(m);
        reports.push_back(p);
    });
    // Checks the exact order of the arguments. No "--resume" appears, as no checkpoint existed
    // when the child was started.
    EXPECT_EQ(readFile(log), "--model\nqwen36\n--output\n" + out.string() + "\n--overwrite\n");
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().phase, StreamedInstallProgress::Phase::preparing);
    bool sawDownload = false;
    // Each downloading report overwrites the flag, so the last one decides and must show 4 of 10.
    for (const auto& r : reports)
        if (r.phase == StreamedInstallProgress::Phase::downloading) sawDownload = r.downloadedBytes == 4u && r.totalBytes == 10u;
    EXPECT_TRUE(sawDownload);
    EXPECT_EQ(reports.back().phase, StreamedInstallProgress::Phase::ready);
    // The closing report uses the size from the variant table, not the 10 from the checkpoint.
    EXPECT_EQ(reports.back().totalBytes, qwen().approximateDownloadBytes);

    // Writes far more to the error stream than is kept. This would also hang if the installer did
    // not keep reading, because the child would block on a full pipe.
    auto failing = helper(dir, "head -c 100000 /dev/zero | tr '\\0' 'x' >&2\nprintf 'END  ' >&2\nexit 1");
    try {
        StreamedModelInstaller(failing, accept()).install(qwen(), out, false, {});
        FAIL();
    } catch (const StreamedModelInstallerError& e) {
        EXPECT_EQ(e.kind(), StreamedModelInstallerError::Kind::helperFailed);
        // The last 65536 bytes are kept first and trimmed afterwards: 65531 times "x" plus "END
        // ", which then loses its two spaces. Trimming first would leave two more "x".
        EXPECT_EQ(std::string(e.what()), std::string(65536 - 5, 'x') + "END");
    }
    auto silent = helper(dir, "exit 3");
    try {
        StreamedModelInstaller(silent, accept()).install(qwen(), out, false, {});
        FAIL();
    } catch (const StreamedModelInstallerError& e) {
        // With nothing on the error stream, a general message stands in for the tail.
        EXPECT_STREQ(e.what(), "The SSD model download failed.");
    }
    // A zero exit status is not enough: a message from the validator fails the install as well.
    auto refused = [](const fs::path&, const StreamedMoEVariant&) { return std::optional<std::string>("nope"); };
    EXPECT_THROW(StreamedModelInstaller(helper(dir, "exit 0"), refused).install(qwen(), out, false, {}),
                 StreamedModelInstallerError);
}

TEST(Installer, MissingHelperCompanionsAndCancellation) {
    fs::path dir = scratch();
    fs::path out = dir / "new" / "Qwen.tarnel";
    try {
        StreamedModelInstaller(dir / "absent", accept()).install(qwen(), out, false, {});
        FAIL();
    } catch (const StreamedModelInstallerError& e) {
        EXPECT_STREQ(e.what(), "The SSD model installer is missing from this build.");
    }
    // The helper is looked for before any folder is made, so a failed start leaves nothing behind.
    EXPECT_FALSE(fs::exists(dir / "new"));

    fs::path marker = dir / "ran";
    auto touch = helper(dir, "touch '" + marker.string() + "'");
    std::optional<StreamedInstallProgress> last;
    // The third argument asks for the vision companion alone. A qwen36 variant has none, so the
    // helper is not started, yet the caller still gets a last report with the companion's size and
    // can finish its display.
    StreamedModelInstaller(touch, accept()).install(qwen(), out, true, [&](const StreamedInstallProgress& p) { last = p; });
    EXPECT_FALSE(fs::exists(marker)) << "no companion for a qwen36 variant";
    ASSERT_TRUE(last);
    EXPECT_EQ(last->totalBytes, StreamedModelInstaller::visionCompanionBytes);
    EXPECT_TRUE(last->isVision);

    // A gemma4 text install runs twice: the text pack, then the companion beside it.
    fs::path g = dir / "G.tarnel";
    // Adds one line per run, and creates the companion folder with a manifest only when called for
    // the vision step.
    auto both = helper(dir, "echo run >> '" + marker.string() + "'\n"
                            "if [ \"$1\" = --write-vision ]; then mkdir -p '" + (dir / "G.vision.tarnel").string() +
                                "' && touch '" + (dir / "G.vision.tarnel" / "manifest.json").string() + "'; fi");
    std::vector<bool> visionFlags;
    StreamedModelInstaller(both, accept()).install(gemma(), g, false, [&](const StreamedInstallProgress& p) {
        // Downloading reports are left out because their number depends on timing; the others come
        // in a fixed order.
        if (p.phase != StreamedInstallProgress::Phase::downloading) visionFlags.push_back(p.isVision);
    });
    EXPECT_EQ(readFile(marker), "run\nrun\n");
    // Two text reports, two for the companion, then a closing one that belongs to the text install
    // again.
    EXPECT_EQ(visionFlags, (std::vector<bool>{false, false, true, true, false}));
    // With the companion present, no second run.
    fs::remove(marker);
    // The companion folder made by the first install is still there, so only the text pack is
    // installed.
    StreamedModelInstaller(both, accept()).install(gemma(), g, false, {});
    EXPECT_EQ(readFile(marker), "run\n");
    // A text folder not named "*.tarnel" has no companion location: the vision location's own
    // error, and no run.
    fs::remove(marker);
    try {
        StreamedModelInstaller(both, accept()).install(gemma(), dir / "G-pack", true, {});
        // Reached only if no error was thrown. The path error arrives with its own type, not
        // wrapped in the installer's.
        FAIL();
    } catch (const skerrow::VisionPackError& e) {
        EXPECT_EQ(e.kind(), skerrow::VisionPackError::Kind::invalidTextModelPath);
        EXPECT_STREQ(e.what(), ("text model path is not a .tarnel directory: " + (dir / "G-pack").string()).c_str());
    }
    EXPECT_FALSE(fs::exists(marker));

    // Cancelling a running child ends the install at once with the cancellation error.
    StreamedModelInstaller slow(helper(dir, "exec sleep 30"), accept());
    // The cancel must come from another thread, since install blocks this one. The pause gives the
    // child time to start. The helper uses "exec" so that the sleep is the child process itself
    // and not a second process below the shell, which could outlive it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slow.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(slow.install(qwen(), out, false, {}), hub::CancellationError);
    // Joined before the installer goes out of scope, because the thread uses it by reference.
    canceller.join();
    // Well below the helper's 30 seconds, so the install cannot just have waited for the child to
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_THROW(slow.install(qwen(), out, false, {}), hub::CancellationError) << "a cancelled installer starts nothing";
}

TEST(Installer, FindsTheRepackerBesideTheAppOrInItsInstalledFolderOnly) {
    const fs::path dir = scratch();
    // Creates a file with the given mode and any parent folders, and returns its path for the
    // comparison.
    auto place = [](const fs::path& file, mode_t mode) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
        ::chmod(file.c_str(), mode);
        return file;
    };
    // A build tree: beside the executable, which wins over an installed copy.
    const auto beside = place(dir / "build" / "bin" / "skerrow-repack", 0755);
    place(dir / "build" / "libexec" / "brindle" / "skerrow-repack", 0755);
    // Only the executable's path is passed, and the search starts from its folder. The file
    // "brindle" itself is never created here.
    EXPECT_EQ(StreamedModelInstaller::helperPath(dir / "build" / "bin" / "brindle"), beside);
    // An installed prefix.
    const auto installed = place(dir / "usr" / "libexec" / "brindle" / "skerrow-repack", 0755);
    // From "bin" the installed copy is reached through the sibling "libexec/brindle" folder.
    EXPECT_EQ(StreamedModelInstaller::helperPath(dir / "usr" / "bin" / "brindle"), installed);
    // Neither: nothing, even with one on PATH; and a copy that is not executable does not count.
    place(dir / "elsewhere" / "bin" / "skerrow-repack", 0755);
    // Kept so that PATH can be restored for later tests in this process. The null check is needed
    // because a string cannot be built from a null pointer.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Put in front, so a search of PATH would find this copy first and the next check would
    // notice.
    const std::string path = (dir / "elsewhere" / "bin").string() + ":" + saved;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(StreamedModelInstaller::helperPath(dir / "opt" / "bin" / "brindle"), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
    // Placed exactly where an installed helper belongs, so only the missing execute bit can be the
    // reason it is passed over.
    place(dir / "opt" / "libexec" / "brindle" / "skerrow-repack", 0644);
    EXPECT_EQ(StreamedModelInstaller::helperPath(dir / "opt" / "bin" / "brindle"), std::nullopt);
}

// The app's streamed rows carry the repacker's pins of the same model names (the receipt the
// repacker writes is checked against them); a pin, once set, is a full commit and digest.
TEST(InstallValidation, TheStreamedRowsPinsAreTheRepackersPins) {
    // Accepts exactly n lower-case hex digits; an upper-case digest fails, as the pins are
    // compared as plain text.
    auto hex = [](const std::string& s, std::size_t n) {
        return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    for (const auto& variant : StreamedMoEInstall::variants()) {
        // The helper argument is the shared key of the two tables, so a variant naming a model the
        // repacker does not know fails here.
        auto row = skerrow::SupportedModelSource::named(variant.helperModelArgument);
        ASSERT_TRUE(row) << variant.helperModelArgument;
        EXPECT_EQ(variant.sourceRepoID, row->repoID) << variant.helperModelArgument;
        EXPECT_EQ(variant.sourceRevision, row->revision) << variant.helperModelArgument;
        EXPECT_EQ(variant.sourceIndexSHA256, row->sourceIndexSHA256) << variant.helperModelArgument;
        EXPECT_EQ(variant.approximateDownloadBytes, row->approximateDownloadBytes) << variant.helperModelArgument;
        // An empty pin means none is set yet. Otherwise a commit has 40 digits and a SHA-256
        // digest 64.
        EXPECT_TRUE(variant.sourceRevision.empty() || hex(variant.sourceRevision, 40)) << variant.sourceRevision;
        EXPECT_TRUE(variant.sourceIndexSHA256.empty() || hex(variant.sourceIndexSHA256, 64)) << variant.sourceIndexSHA256;
    }
}

TEST(InstallValidation, FirstStepsAndMissingPaths) {
    fs::path dir = scratch();
    std::ofstream(dir / "file") << "x";
    // A plain file and a missing path get the same message, as neither is a folder that could be
    // opened.
    EXPECT_EQ(StreamedInstallValidation::validationError(dir / "file", qwen()), "Choose a completed .tarnel model directory.");
    EXPECT_EQ(StreamedInstallValidation::validationError(dir / "none", qwen()), "Choose a completed .tarnel model directory.");
    fs::create_directories(dir / "pack");
    auto message = StreamedInstallValidation::validationError(dir / "pack", qwen());
    ASSERT_TRUE(message);
    // An empty folder passes the first step and fails in the reader. Only the start of the message
    // is compared, because the rest is the reader's own text.
    EXPECT_EQ(message->rfind("This .tarnel install is invalid: ", 0), 0u) << *message;
    // Cut-off JSON must end in the same kind of message, not in an exception that reaches the
    // caller.
    std::ofstream(dir / "pack" / "manifest.json") << "{";
    EXPECT_EQ(StreamedInstallValidation::validationError(dir / "pack", qwen())->rfind("This .tarnel install is invalid: ", 0), 0u);
    fs::create_directories(dir / "pack" / "tokenizer");
    std::ofstream(dir / "pack" / "tokenizer" / "tokenizer.json") << "{}";
    // Only "tokenizer.json" exists, so the other two are listed, in the order in which they are
    // required.
    EXPECT_EQ(StreamedInstallValidation::missingRelativePaths(StreamedMoEInstall::requiredTokenizerPaths(), dir / "pack"),
              (std::vector<std::string>{"tokenizer/config.json", "tokenizer/tokenizer_config.json"}));
    // The file does exist one level up, yet a path that leaves the folder counts as missing.
    EXPECT_EQ(StreamedInstallValidation::missingRelativePaths({"../file"}, dir / "pack"), std::vector<std::string>{"../file"});
}

TEST(InstallValidation, ThroughTheEnginesReaders) {
    const fs::path dir = scratch() / "Qwen.tarnel";
    // A tiny but readable pack. Its architecture is handed to the check below, because its sizes
    // differ from the real model's.
    skerrow::testing::Pack pack = skerrow::testing::writePack(dir.string());
    for (const auto& p : StreamedMoEInstall::requiredTokenizerPaths()) {
        fs::create_directories((dir / p).parent_path());
        std::ofstream(dir / p) << "{}";
    }
    // Writes a receipt for this pack with a chosen repository, revision and recorded folder. The
    // manifest's digest and size are the true ones, so a refusal comes from the value a case
    // changes. The last argument marks the source as not pinned.
    auto writeReceipt = [&](std::optional<std::string> repo, std::optional<std::string> revision, std::string where) {
        std::vector<skerrow::RepackAudit::OutputFile> files;
        skerrow::testing::writeFile((dir / "verified-install.json").string(),
                                    skerrow::VerifiedInstallTool::receiptData(
                                        where, skerrow::testing::sha256Hex(pack.manifestBytes), pack.manifestBytes.size(),
                                        repo, revision, "tests 1", files, {}, false));
    };
    auto check = [&] { return StreamedInstallValidation::validationErrorExpecting(dir, qwen(), pack.arch); };

    // The repacker took the commit "main" resolved to; the row has no pin yet, so any recorded
    // revision does, and the receipt says it was not pinned.
    writeReceipt("MLX-Community/qwen3.6-35b-a3b-4bit", "abc123", dir.string());
    // The repository differs only in case and is accepted.
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_EQ(skerrow::VerifiedInstallReceiptReader::load(dir.string()).sourcePinned, std::optional<bool>(false));
    // A copy of the row with a pin set; the shared table entry stays unchanged.
    StreamedMoEVariant pinned = qwen();
    pinned.sourceRevision = "ABC123";
    const std::string notPinned = "This .tarnel directory was not built from Brindle\u2019s pinned Qwen3.6 35B A3B checkpoint.";
    EXPECT_EQ(StreamedInstallValidation::validationErrorExpecting(dir, pinned, pack.arch), notPinned) << "revisions compare exactly";
    pinned.sourceRevision = "abc123";
    EXPECT_EQ(StreamedInstallValidation::validationErrorExpecting(dir, pinned, pack.arch), std::nullopt);
    // With no pin in the row any recorded revision will do, but there must be one. A missing
    // revision and a different repository give the same message as a wrong pin.
    writeReceipt("mlx-community/Qwen3.6-35B-A3B-4bit", std::nullopt, dir.string());
    EXPECT_EQ(check(), notPinned);
    writeReceipt("other/model", "abc123", dir.string());
    EXPECT_EQ(check(), notPinned);

    // The binding and the architecture, in the engine's words.
    writeReceipt("mlx-community/Qwen3.6-35B-A3B-4bit", "abc123", (dir.parent_path() / "elsewhere.tarnel").string());
    // The receipt names a different folder, so a receipt copied along with a pack to another place
    // does not count.
    EXPECT_EQ(check(), "This .tarnel install is invalid: trusted install receipt invalid: model directory mismatch");
    // Puts a matching receipt back, so the next failure can come only from the architecture.
    writeReceipt("mlx-community/Qwen3.6-35B-A3B-4bit", "abc123", dir.string());
    // Called without the tiny architecture, the check expects the one belonging to the real model.
    auto other = StreamedInstallValidation::validationError(dir, qwen());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->rfind("This .tarnel install is invalid: ", 0), 0u) << "the tiny pack is not the 35B architecture";

    // Completeness: pack files in order, then the tokenizer files.
    fs::remove(dir / "tokenizer" / "config.json");
    EXPECT_EQ(check(), "This .tarnel install is incomplete. Missing tokenizer/config.json.");
    // Collects the pack's data files first and deletes them afterwards, since removing files
    // during a directory walk can upset the walk. The manifest and receipt are left in place,
    // because the check must read them before it gets to completeness.
    std::vector<std::string> packFiles;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "manifest.json" &&
            entry.path().filename() != "verified-install.json" && entry.path().parent_path().filename() != "tokenizer")
            packFiles.push_back(fs::relative(entry.path(), dir).string());
    // At least three data files are needed to fill the names the message spells out.
    ASSERT_GE(packFiles.size(), 3u);
    for (const auto& p : packFiles) fs::remove(dir / p);
    const auto message = check();
    ASSERT_TRUE(message);
    // The removed tokenizer file is still missing, hence the + 1, and three names are written out,
    // hence the - 3. With five pack files, six are missing and the message ends in " and 3 more."
    EXPECT_NE(message->find(" and " + std::to_string(packFiles.size() + 1 - 3) + " more."), std::string::npos) << *message;
}
