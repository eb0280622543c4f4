/*
 * Builds the table of language descriptions once, on the first request, and hands out the same
 * read-only list afterwards. Each entry is filled field by field and copied into the list; a
 * related language starts as a copy of an entry finished earlier and then replaces or extends some
 * of its fields. A field that is not set keeps the header's default or, in a copy, the value of
 * its base. The views point at string literals, so they stay valid for the whole run of the
 * program.
 */
#include "Rendering/SyntaxGrammar.h"

namespace brindle {

namespace {

using Mode = SyntaxGrammar::Mode;

// The order of the blocks matters where one grammar copies another: a base has to be complete
// before the copy is taken, as a field set later would not reach the copy. Names are lower-case
// and no name occurs in two entries, so a name stands for one grammar.
std::vector<SyntaxGrammar> build() {
    std::vector<SyntaxGrammar> g;
    // Type names are left out here although C reserves them; "int" and "void" are in the next
    // list, which becomes the built-ins.
    const std::vector<std::string_view> cKeywords = {
        "auto", "break", "case", "const", "continue", "default", "do", "else", "enum", "extern", "for", "goto", "if",
        "inline", "register", "restrict", "return", "sizeof", "static", "struct", "switch", "typedef", "union",
        "volatile", "while"};
    const std::vector<std::string_view> cTypes = {"char", "double", "float", "int", "long", "short", "signed",
                                                  "unsigned", "void", "size_t", "bool", "int8_t", "int16_t",
                                                  "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t",
                                                  "uint64_t", "FILE"};

    SyntaxGrammar c;
    c.names = {"c", "h"};
    c.lineComments = {"//"};
    // The two block markers belong together: a language without block comments leaves both unset.
    c.blockOpen = "/*", c.blockClose = "*/";
    c.quotes = "\"'";
    // Set for C and passed on to C++ by the copy below; no other entry sets it.
    c.preprocessor = true;
    c.keywords = cKeywords;
    c.builtIns = cTypes;
    c.literals = {"NULL", "true", "false"};
    // Signals are plain pieces of text, so they may hold punctuation, spaces or half a call:
    // "printf(" includes its opening bracket.
    c.signals = {"#include", "printf(", "malloc(", "int main(", "->"};
    // Copies the entry, which leaves c intact as the base for C++. Moving it here would empty the
    // lists the next block starts from.
    g.push_back(c);

    // Takes over comments, quotes and the preprocessor flag from C; the names are replaced so that
    // "c" and "h" stay with C.
    SyntaxGrammar cpp = c;
    cpp.names = {"cpp", "c++", "cc", "cxx", "hpp", "objectivec", "objc"};
    // Appended, so the C keywords remain valid in C++.
    cpp.keywords.insert(cpp.keywords.end(),
                        {"class", "namespace", "template", "typename", "public", "private", "protected", "virtual",
                         "override", "final", "new", "delete", "try", "catch", "throw", "using", "constexpr",
                         "noexcept", "operator", "friend", "explicit", "mutable", "this", "co_await", "co_return",
                         "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast", "concept", "requires"});
    cpp.builtIns.insert(cpp.builtIns.end(), {"std", "string", "vector", "map", "unique_ptr", "shared_ptr"});
    // Assigned afresh rather than appended, hence the C literals that still apply are repeated.
    cpp.literals = {"nullptr", "true", "false", "NULL"};
    // Replaces the C signals, but "#include" is in both lists and cannot tell the two apart.
    // Signals may overlap: "std::cout" contains "std::", "::" and "cout".
    cpp.signals = {"std::", "#include", "template<", "namespace ", "cout", "::", "nullptr"};
    g.push_back(cpp);

    SyntaxGrammar py;
    py.names = {"python", "py", "python3"};
    py.lineComments = {"#"};
    py.quotes = "\"'";
    // Both quote characters also have a tripled form in Python, which would otherwise look like an
    // empty string followed by an opening quote.
    py.tripleQuotes = true;
    py.decorators = true;
    py.keywords = {"and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del", "elif",
                   "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
                   "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield", "match"};
    py.builtIns = {"print", "len", "range", "int", "str", "float", "list", "dict", "set", "tuple", "open", "self",
                   "super", "isinstance", "enumerate", "zip", "map", "filter", "sum", "min", "max", "sorted"};
    py.literals = {"True", "False", "None"};
    // Some signals include a line break: "def f(x):" at the end of a line holds both "def " and
    // "):\n".
    py.signals = {"def ", "import ", "self", "elif ", "print(", "None", "__init__", "):\n"};
    g.push_back(py);

    SyntaxGrammar js;
    js.names = {"javascript", "js", "jsx", "mjs", "cjs", "node"};
    js.lineComments = {"//"};
    js.blockOpen = "/*", js.blockClose = "*/";
    js.quotes = "\"'`";
    // Applies to the backtick listed in quotes, the delimiter of template literals; the other two
    // quotes are not covered by it.
    js.multilineQuote = true;
    js.keywords = {"async", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default",
                   "delete", "do", "else", "export", "extends", "finally", "for", "from", "function", "if",
                   "import", "in", "instanceof", "let", "new", "of", "return", "static", "super", "switch", "this",
                   "throw", "try", "typeof", "var", "void", "while", "with", "yield"};
    js.builtIns = {"console", "window", "document", "Math", "JSON", "Promise", "Array", "Object", "String",
                   "Number", "Map", "Set", "Error", "require", "module"};
    js.literals = {"true", "false", "null", "undefined", "NaN", "Infinity"};
    js.signals = {"function ", "const ", "let ", "=>", "console.log", "document.", "require(", "===", "export "};
    g.push_back(js);

    // TypeScript extends JavaScript, so comments, quotes, the multi-line backtick and the literals
    // come from the copy.
    SyntaxGrammar ts = js;
    ts.names = {"typescript", "ts", "tsx", "mts", "cts"};
    ts.decorators = true;
    ts.keywords.insert(ts.keywords.end(), {"interface", "type", "enum", "implements", "private", "public",
                                           "protected", "readonly", "namespace", "declare", "abstract", "as",
                                           "keyof", "is"});
    // The lower-case "string" and "number" are added beside the inherited "String" and "Number";
    // both spellings are needed because this grammar is case-sensitive.
    ts.builtIns.insert(ts.builtIns.end(), {"string", "number", "boolean", "any", "unknown", "never", "void",
                                           "Record", "Partial", "Readonly"});
    // Replaced, not extended, so "const " or "console.log" counts for JavaScript alone. "=>" is
    // kept in both lists.
    ts.signals = {"interface ", ": string", ": number", "type ", "readonly ", "=>", "implements "};
    g.push_back(ts);

    SyntaxGrammar java;
    java.names = {"java"};
    java.lineComments = {"//"};
    java.blockOpen = "/*", java.blockClose = "*/";
    java.quotes = "\"'";
    java.decorators = true;
    // Types such as "ArrayList" need no list of their own, because an upper-case start marks them;
    // the built-ins below hold just the lower-case primitive types.
    java.capitalizedTypes = true;
    java.keywords = {"abstract", "assert", "break", "case", "catch", "class", "continue", "default", "do", "else",
                     "enum", "extends", "final", "finally", "for", "if", "implements", "import", "instanceof",
                     "interface", "new", "package", "private", "protected", "public", "return", "static", "super",
                     "switch", "synchronized", "this", "throw", "throws", "try", "var", "volatile", "while", "record"};
    java.builtIns = {"int", "long", "short", "byte", "char", "boolean", "float", "double", "void"};
    java.literals = {"true", "false", "null"};
    java.signals = {"public class", "System.out", "public static void", "private ", "import java", "@Override"};
    g.push_back(java);

    // Keeps the comments, quotes, annotations, capitalized types and literals of Java; the
    // assignments below replace the word lists and signals.
    SyntaxGrammar kt = java;
    kt.names = {"kotlin", "kt", "kts"};
    // Assigned instead of appended, since Java words such as "extends", "switch" and "static" are
    // not Kotlin keywords.
    kt.keywords = {"as", "break", "class", "continue", "do", "else", "for", "fun", "if", "in", "interface", "is",
                   "object", "package", "return", "super", "this", "throw", "try", "typealias", "val", "var",
                   "when", "while", "by", "catch", "constructor", "data", "enum", "import", "init", "internal",
                   "open", "override", "private", "protected", "public", "sealed", "suspend", "companion", "lateinit"};
    kt.builtIns = {"Int", "Long", "String", "Boolean", "Double", "Float", "Unit", "Any", "List", "Map", "println"};
    kt.signals = {"fun ", "val ", "println(", "data class", "when ("};
    g.push_back(kt);

    SyntaxGrammar swift;
    swift.names = {"swift"};
    swift.lineComments = {"//"};
    swift.blockOpen = "/*", swift.blockClose = "*/";
    // The double quote is the sole string delimiter in Swift; with tripleQuotes it also covers
    // multi-line strings.
    swift.quotes = "\"";
    swift.tripleQuotes = true;
    swift.decorators = true;
    swift.capitalizedTypes = true;
    swift.keywords = {"actor", "as", "associatedtype", "async", "await", "break", "case", "catch", "class",
                      "continue", "default", "defer", "do", "else", "enum", "extension", "fallthrough", "fileprivate",
                      "final", "for", "func", "guard", "if", "import", "in", "init", "inout", "internal", "is",
                      "let", "mutating", "open", "operator", "override", "private", "protocol", "public", "repeat",
                      "rethrows", "return", "self", "Self", "some", "static", "struct", "subscript", "super",
                      "switch", "throw", "throws", "try", "typealias", "var", "where", "while", "any"};
    swift.builtIns = {"print", "Int", "String", "Double", "Bool", "Array", "Dictionary", "Optional"};
    swift.literals = {"true", "false", "nil"};
    // "func " is a signal of Go as well, so it supports either guess; "guard " and "import
    // SwiftUI" are listed for Swift alone.
    swift.signals = {"func ", "let ", "var ", "guard ", "import SwiftUI", "import Foundation", "nil", "-> "};
    g.push_back(swift);

    SyntaxGrammar rust;
    rust.names = {"rust", "rs"};
    rust.lineComments = {"//"};
    rust.blockOpen = "/*", rust.blockClose = "*/";
    // The single quote is left out because Rust also uses it for lifetimes: in "&'a str" it would
    // open a string that has no end.
    rust.quotes = "\"";
    rust.capitalizedTypes = true;
    rust.keywords = {"as", "async", "await", "break", "const", "continue", "crate", "dyn", "else", "enum", "extern",
                     "fn", "for", "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref",
                     "return", "self", "Self", "static", "struct", "super", "trait", "type", "unsafe", "use",
                     "where", "while"};
    rust.builtIns = {"i8", "i16", "i32", "i64", "i128", "isize", "u8", "u16", "u32", "u64", "u128", "usize", "f32",
                     "f64", "bool", "char", "str", "String", "Vec", "Option", "Result", "Box", "println"};
    // "Some", "Ok" and "Err" are variants rather than constants, but being listed here they are
    // literals and not just capitalized names.
    rust.literals = {"true", "false", "None", "Some", "Ok", "Err"};
    // "Vec::new()" contains "::new(" from this list and also the "::" of C++.
    rust.signals = {"fn ", "let mut", "impl ", "println!", "&str", "pub fn", "::new("};
    g.push_back(rust);

    SyntaxGrammar go;
    go.names = {"go", "golang"};
    go.lineComments = {"//"};
    go.blockOpen = "/*", go.blockClose = "*/";
    go.quotes = "\"'`";
    // Go's raw strings use the backtick and may span lines, so the flag serves them as it does
    // JavaScript's templates.
    go.multilineQuote = true;
    go.keywords = {"break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough", "for",
                   "func", "go", "goto", "if", "import", "interface", "map", "package", "range", "return",
                   "select", "struct", "switch", "type", "var"};
    // Besides types this holds predeclared functions such as "make" and "append", and the package
    // name "fmt".
    go.builtIns = {"bool", "byte", "error", "float32", "float64", "int", "int32", "int64", "rune", "string",
                   "uint", "uint8", "uint64", "make", "len", "cap", "append", "new", "panic", "fmt"};
    go.literals = {"true", "false", "nil", "iota"};
    go.signals = {"package main", "func ", ":= ", "fmt.", "import (", "chan "};
    g.push_back(go);

    SyntaxGrammar sh;
    // One grammar serves the whole shell family, and "console" transcripts too.
    sh.names = {"bash", "sh", "shell", "zsh", "console", "fish"};
    sh.lineComments = {"#"};
    sh.quotes = "\"'";
    // Covers both "$HOME" and "${HOME}".
    sh.dollarVariables = true;
    sh.keywords = {"if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in",
                   "function", "return", "local", "export", "select"};
    sh.builtIns = {"echo", "cd", "ls", "cat", "grep", "sed", "awk", "printf", "read", "set", "unset", "source",
                   "exit", "sudo", "apt", "git", "npm", "pip", "mkdir", "rm", "cp", "mv", "chmod", "curl", "test"};
    sh.literals = {"true", "false"};
    // "fi\n" needs the line break so that words merely containing "fi", such as "file", do not
    // count.
    sh.signals = {"#!/bin/", "echo ", "sudo ", "fi\n", "$(", "apt ", "npm ", "git ", "pip "};
    g.push_back(sh);

    SyntaxGrammar ruby;
    ruby.names = {"ruby", "rb"};
    ruby.lineComments = {"#"};
    ruby.quotes = "\"'";
    // Ruby constants and class names start upper-case. The decorators flag stays off, as "@name"
    // is an instance variable in Ruby.
    ruby.capitalizedTypes = true;
    ruby.keywords = {"alias", "and", "begin", "break", "case", "class", "def", "defined?", "do", "else", "elsif",
                     "end", "ensure", "for", "if", "in", "module", "next", "not", "or", "redo", "rescue", "retry",
                     "return", "self", "super", "then", "undef", "unless", "until", "when", "while", "yield",
                     "require", "attr_accessor"};
    ruby.builtIns = {"puts", "print", "p", "require_relative"};
    ruby.literals = {"true", "false", "nil"};
    // "def " is shared with Python; "end\n" and "elsif " point away from it.
    ruby.signals = {"def ", "end\n", "puts ", "elsif ", "require '", "do |"};
    g.push_back(ruby);

    SyntaxGrammar sql;
    sql.names = {"sql", "postgresql", "mysql", "sqlite"};
    sql.lineComments = {"--"};
    sql.blockOpen = "/*", sql.blockClose = "*/";
    sql.quotes = "'\"";
    // The word lists are written in lower case and the flag lets them match any case, so "SELECT"
    // and "Select" both count as "select".
    sql.caseInsensitive = true;
    sql.keywords = {"select", "from", "where", "insert", "into", "values", "update", "set", "delete", "create",
                    "table", "drop", "alter", "join", "left", "right", "inner", "outer", "on", "group", "by",
                    "order", "having", "limit", "offset", "as", "and", "or", "not", "in", "is", "like", "distinct",
                    "union", "all", "primary", "key", "foreign", "references", "index", "case", "when", "then",
                    "else", "end", "exists", "with", "asc", "desc", "default", "unique", "between"};
    sql.builtIns = {"int", "integer", "text", "varchar", "char", "date", "timestamp", "boolean", "real", "count",
                    "sum", "avg", "min", "max", "coalesce", "serial", "bigint"};
    sql.literals = {"null", "true", "false"};
    // The flag is described for keywords, so signals spell out both cases where wanted: "SELECT "
    // and "select " are separate entries.
    sql.signals = {"SELECT ", "FROM ", "WHERE ", "INSERT INTO", "CREATE TABLE", "select ", " from "};
    g.push_back(sql);

    // Starts from Java for its comments, quotes, primitive types and literals. The copy also
    // brings the "java" name and the Java signals, which is why both are assigned anew.
    SyntaxGrammar cs = java;
    cs.names = {"csharp", "cs", "c#"};
    cs.keywords.insert(cs.keywords.end(), {"namespace", "using", "async", "await", "var", "readonly", "get", "set",
                                           "override", "virtual", "struct", "internal", "out", "ref", "string"});
    cs.signals = {"using System", "Console.WriteLine", "namespace ", "public async"};
    g.push_back(cs);

    SyntaxGrammar php;
    php.names = {"php"};
    // The one entry with two line comment markers; PHP accepts either.
    php.lineComments = {"//", "#"};
    php.blockOpen = "/*", php.blockClose = "*/";
    php.quotes = "\"'";
    // Shared with the shell grammar: "$this" is a variable here just as "$HOME" is there.
    php.dollarVariables = true;
    php.keywords = {"function", "echo", "if", "else", "elseif", "foreach", "as", "return", "class", "public",
                    "private", "protected", "new", "namespace", "use", "while", "for", "array", "static"};
    php.literals = {"true", "false", "null"};
    php.signals = {"<?php", "echo ", "$this->", "function "};
    g.push_back(php);

    SyntaxGrammar lua;
    lua.names = {"lua"};
    // The same marker as in SQL, so a leading "--" does not distinguish the two languages.
    lua.lineComments = {"--"};
    lua.quotes = "\"'";
    lua.keywords = {"and", "break", "do", "else", "elseif", "end", "for", "function", "goto", "if", "in", "local",
                    "not", "or", "repeat", "return", "then", "until", "while"};
    lua.literals = {"true", "false", "nil"};
    // "end\n" is also a Ruby signal and "function " a JavaScript and PHP one; "local " is the
    // entry listed for Lua alone.
    lua.signals = {"local ", "function ", "then\n", "end\n"};
    g.push_back(lua);

    SyntaxGrammar html;
    html.names = {"html", "xml", "svg", "xhtml", "plist", "vue"};
    // With a mode other than code, the word lists can stay empty: tags and attributes are
    // recognised by form, not by a list of names.
    html.mode = Mode::markup;
    html.signals = {"<html", "<div", "</", "<!DOCTYPE", "<?xml", "<svg"};
    g.push_back(html);

    SyntaxGrammar json;
    json.names = {"json", "jsonl", "json5"};
    json.mode = Mode::json;
    json.quotes = "\"";
    json.literals = {"true", "false", "null"};
    // The first signal expects an object broken over lines with two spaces of indent. {"a": 1} on
    // one line still contains the second, "\": ".
    json.signals = {"{\n  \"", "\": "};
    g.push_back(json);

    SyntaxGrammar yaml;
    yaml.names = {"yaml", "yml"};
    yaml.mode = Mode::yaml;
    yaml.lineComments = {"#"};
    yaml.quotes = "\"'";
    // Includes the word forms of booleans and "~", which is YAML's short form of null.
    yaml.literals = {"true", "false", "null", "yes", "no", "on", "off", "~"};
    // The middle signal is a list nested under a key: "items:", a break, then "  - a" contains it.
    yaml.signals = {"---\n", ":\n  - ", "name: "};
    g.push_back(yaml);

    SyntaxGrammar css;
    css.names = {"css", "scss", "less", "sass"};
    css.mode = Mode::css;
    // Line comments belong to scss and less, which share this entry with css.
    css.lineComments = {"//"};
    css.blockOpen = "/*", css.blockClose = "*/";
    css.quotes = "\"'";
    css.signals = {"{\n  color:", "px;", "margin:", "display:", "font-"};
    g.push_back(css);

    // Has no words, quotes, comment markers or signals, so asking for "text" by name finds an
    // entry that describes nothing to colour.
    SyntaxGrammar plain;
    plain.names = {"plaintext", "text", "txt", "plain"};
    plain.mode = Mode::code;
    g.push_back(plain);
    return g;
}

} // namespace

const std::vector<SyntaxGrammar>& syntaxGrammars() {
    // A function-local static is initialised once, even when several threads make the first call
    // together. The list is const from then on, so references to its entries stay valid.
    static const std::vector<SyntaxGrammar> grammars = build();
    return grammars;
}

} // namespace brindle
