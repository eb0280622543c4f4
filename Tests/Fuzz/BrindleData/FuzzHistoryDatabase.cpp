// The chat history opened from damaged bytes: the input is the database file (and, after
// "\n#wal\n", its write-ahead log, as a crash leaves them). Opening either refuses the file with a
// PersistenceError and leaves its bytes as they were (what can be read of it is salvaged without
// touching it), or gives a history that takes a new
// conversation and message, saves them, and shows them again when opened once more.
//
// With BRINDLE_FUZZ_WRITE_SEED=<file> set, the target first writes a small valid history there
// (the seed of its corpus) and exits.
#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"
#include "../FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brindle;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

void writeSeed(const char* path) {
  fs::remove(path);
  auto context = ObjectContext::open(path);
  ConversationStore store(*context);
  auto c = store.createConversation();
  store.appendMessage("user", "What is 2+2?", c);
  auto answer = store.appendMessage("assistant", "4", c, std::string("org/model"));
  answer->thinking = "add";
  answer->inProgress = true;
  store.persist();
  auto d = store.createConversation();
  store.appendMessage("user", "picture", d, std::nullopt, std::vector<std::uint8_t>{1, 2, 3}, std::string("a.png"));
  store.persist();
}

const fs::path& scratch() {
  static const fs::path dir = brindle::fuzz::scratchFolder("history");
  return dir;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brindle::fuzz::writeSeedsIfAsked([](const fs::path& file) { writeSeed(file.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view db = input, wal;
  if (auto at = input.find("\n#wal\n"); at != std::string_view::npos) {
    db = input.substr(0, at);
    wal = input.substr(at + 6);
  }
  const fs::path file = scratch() / "history.sqlite";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ec);
  writeAll(file, db);
  if (!wal.empty()) writeAll(file.string() + "-wal", wal);

  std::unique_ptr<ObjectContext> context;
  try {
    context = ObjectContext::open(file);
  } catch (const PersistenceError&) {
    // Refused: the file is exactly as it was. (A log of its own may have been checkpointed into
    // it by SQLite, which is the same database.)
    if (wal.empty() && readAll(file) != db) std::abort();
    // What can still be read of it comes back whole (each message under its conversation), the
    // file is still as it was, and the salvage can be saved elsewhere.
    auto salvage = ObjectContext::inMemory();
    salvage->recoverFrom(file);
    if (wal.empty() && readAll(file) != db) std::abort();
    for (const auto& c : salvage->conversations())
      for (const auto& m : c->messages)
        if (m->conversation.lock() != c) std::abort();
    try {
      salvage->save();
    } catch (const PersistenceError&) {
      std::abort();
    }
    return 0;
  }
  std::size_t before = context->conversations().size();
  ConversationStore store(*context);
  bool saved = true;
  store.onSaveError = [&](const std::exception&) { saved = false; };
  auto c = store.createConversation();
  store.appendMessage("user", "fuzz", c);
  if (!saved) return 0;
  context.reset();
  try {
    auto again = ObjectContext::open(file);
    if (again->conversations().size() != before + 1) std::abort();
    auto found = again->conversation(c->id);
    if (!found || found->messages.size() != 1 || found->messages[0]->content != "fuzz") std::abort();
  } catch (const PersistenceError&) {
    std::abort(); // it opened and saved a moment ago
  }
  return 0;
}
