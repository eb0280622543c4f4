#pragma once

// The tables of the chat history's first schema, as that version created them (for tests of the
// upgrade from it).

namespace brindle::testing {

inline constexpr const char* firstVersionTables =
        "CREATE TABLE conversations (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, created_at REAL NOT NULL,"
        " updated_at REAL NOT NULL);"
        "CREATE TABLE messages (id TEXT PRIMARY KEY NOT NULL, conversation_id TEXT NOT NULL REFERENCES"
        " conversations(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, thinking TEXT,"
        " thinking_seconds REAL, created_at REAL NOT NULL, sort_index INTEGER NOT NULL, tokens_per_second REAL,"
        " model_id TEXT, attachment_name TEXT, attachment_text TEXT, has_image INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX messages_by_conversation ON messages(conversation_id);"
        "CREATE TABLE message_images (message_id TEXT PRIMARY KEY NOT NULL REFERENCES messages(id) ON DELETE"
        " CASCADE, data BLOB NOT NULL);";

} // namespace brindle::testing
