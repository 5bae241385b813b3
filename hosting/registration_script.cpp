/*
 * Parses the text of a registration script into trees of keys and values, with %NAME% replacements
 * filled in. It is a recursive descent parser with one token of lookahead: Next cuts the text into
 * tokens, and the Parse and Read methods consume them and build the result. Substitution happens
 * when a name or value is read, after tokenizing, so replacement text cannot introduce braces,
 * quotes or other syntax. The first error ends the parse, and the caller then gets its line and
 * message with an empty script.
 */
#include "kestro/hosting/registration_script.h"

#include <cctype>

namespace kestro::hosting {

namespace {

// End is the kind of a fresh Token, which is how Next reports the end of the text.
enum class TokenKind { End, Word, Quoted, OpenBrace, CloseBrace, Equals };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text; // Word and Quoted, before substitution
    unsigned line = 1;
};

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7f
// can have.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Each reading method expects token_ to be the first token of its construct and leaves it on the
// token after. A false return means that the error is already set, so callers just pass it on.
class Parser {
  public:
    Parser(std::string_view text, const Substitutions& substitutions, ScriptError& error)
        : text_(text), substitutions_(substitutions), error_(error) {}

    bool Parse(RegistrationScript& out) {
        if (text_.size() > kMaxScriptSize)
            return Fail(1,
                        "the script is larger than " + std::to_string(kMaxScriptSize) + " bytes");
        // Loads the first token. A script with nothing but white space reaches End here and parses
        // successfully to no trees.
        if (!Next())
            return false;
        while (token_.kind != TokenKind::End) {
            ScriptTree tree;
            if (token_.kind != TokenKind::Word)
                return Fail(token_.line, "expected a root key (HKCR or HKCU)");
            if (EqualsIgnoreCase(token_.text, "HKCR") ||
                EqualsIgnoreCase(token_.text, "HKEY_CLASSES_ROOT"))
                tree.root = ScriptRoot::ClassesRoot;
            else if (EqualsIgnoreCase(token_.text, "HKCU") ||
                     EqualsIgnoreCase(token_.text, "HKEY_CURRENT_USER"))
                tree.root = ScriptRoot::CurrentUser;
            else
                return Fail(token_.line, "unknown root key '" + token_.text + "'");
            if (!Next())
                return false;
            if (token_.kind != TokenKind::OpenBrace)
                return Fail(token_.line, "expected '{' after the root key");
            // Values are not allowed directly under a root, so a "val" there is read as a key
            // name. This also keeps ParseKeys from using its null values pointer.
            if (!Next() || !ParseKeys(tree.keys, 1, /*allowValues=*/false))
                return false;
            out.trees.push_back(std::move(tree));
        }
        return true;
    }

  private:
    // Reads keys (and, inside a key, "val" entries) up to and including the closing brace.
    bool ParseKeys(std::vector<ScriptKey>& keys, unsigned depth, bool allowValues,
                   std::vector<ScriptValue>* values = nullptr) {
        // Bounds the recursion through ParseKey. Keys directly under a root are at depth 1, and
        // each opening brace below adds one, even when the braces are empty.
        if (depth > kMaxKeyDepth)
            return Fail(token_.line,
                        "keys are nested deeper than " + std::to_string(kMaxKeyDepth) + " levels");
        for (;;) {
            if (token_.kind == TokenKind::CloseBrace)
                return Next();
            if (token_.kind == TokenKind::End)
                return Fail(token_.line, "missing '}' at the end of the script");
            // Only the bare word introduces a value; a quoted 'val' is a key name.
            if (allowValues && token_.kind == TokenKind::Word &&
                EqualsIgnoreCase(token_.text, "val")) {
                ScriptValue value;
                if (!Next() || !ReadName(value.name, "value name"))
                    return false;
                // Catches both '' and a replacement that turned out empty.
                if (value.name.empty())
                    return Fail(token_.line, "a named value needs a name");
                if (token_.kind != TokenKind::Equals)
                    return Fail(token_.line, "expected '=' after value name '" + value.name + "'");
                if (!Next() || !ReadValue(value))
                    return false;
                values->push_back(std::move(value));
                continue;
            }
            ScriptKey key;
            if (!ParseKey(key, depth))
                return false;
            keys.push_back(std::move(key));
        }
    }

    bool ParseKey(ScriptKey& key, unsigned depth) {
        // One flag at most is taken, and only as a bare word: after "NoRemove", a following
        // "Delete" is the key's name, and a quoted 'Delete' is a name too.
        if (token_.kind == TokenKind::Word) {
            if (EqualsIgnoreCase(token_.text, "ForceRemove"))
                key.flag = KeyFlag::ForceRemove;
            else if (EqualsIgnoreCase(token_.text, "NoRemove"))
                key.flag = KeyFlag::NoRemove;
            else if (EqualsIgnoreCase(token_.text, "Delete"))
                key.flag = KeyFlag::Delete;
            if (key.flag != KeyFlag::None && !Next())
                return false;
        }
        if (!ReadName(key.name, "key name"))
            return false;
        if (key.name.empty())
            return Fail(token_.line, "a key needs a name");
        if (token_.kind == TokenKind::Equals) {
            key.hasDefault = true;
            if (!Next() || !ReadValue(key.defaultValue))
                return false;
        }
        // The default value and the braces are both optional, so a name alone makes a complete
        // key.
        if (token_.kind == TokenKind::OpenBrace) {
            if (!Next() || !ParseKeys(key.subkeys, depth + 1, true, &key.values))
                return false;
        }
        return true;
    }

    // A key or value name: a word or a quoted string, after substitution.
    bool ReadName(std::string& name, const char* what) {
        if (token_.kind != TokenKind::Word && token_.kind != TokenKind::Quoted)
            return Fail(token_.line, std::string("expected a ") + what);
        unsigned line = token_.line;
        if (!Substitute(token_.text, line, kMaxKeyNameSize, name))
            return false;
        // The registrar joins names with '\\' into a path, so one inside a name would add a level.
        // The check comes after substitution and so covers replacement text; values may contain
        // backslashes.
        if (name.find('\\') != std::string::npos)
            return Fail(line, std::string("a ") + what + " must not contain '\\'");
        return Next();
    }

    // "s 'text'" or "d 'number'".
    bool ReadValue(ScriptValue& value) {
        // White space before the quoted value is optional, since a quote ends a word: s'text'
        // gives the same two tokens as s 'text'.
        if (token_.kind != TokenKind::Word || token_.text.size() != 1)
            return Fail(token_.line, "expected a value type (s or d)");
        char type = static_cast<char>(std::tolower(static_cast<unsigned char>(token_.text[0])));
        if (type != 's' && type != 'd')
            return Fail(token_.line, "unsupported value type '" + token_.text + "'");
        if (!Next())
            return false;
        if (token_.kind != TokenKind::Quoted)
            return Fail(token_.line, "expected a quoted value");
        unsigned line = token_.line;
        std::string text;
        if (!Substitute(token_.text, line, kMaxValueSize, text))
            return false;
        if (type == 's') {
            value.type = ValueType::String;
            value.text = std::move(text);
        } else {
            value.type = ValueType::Dword;
            if (!ParseNumber(text, value.number))
                return Fail(line, "'" + text + "' is not a 32-bit number");
        }
        return Next();
    }

    // Accepts decimal digits, or hexadecimal ones after 0x; signs, spaces and empty text are
    // refused. "0x1F" gives 1, then 1 * 16 + 15 = 31. "010" is decimal 10, and "0x" alone fails at
    // the 'x'.
    static bool ParseNumber(const std::string& text, std::uint32_t& out) {
        std::size_t i = 0;
        unsigned base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            i = 2;
        }
        if (i >= text.size())
            return false;
        std::uint64_t value = 0;
        for (; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && std::isxdigit(c))
                digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
            else
                return false;
            value = value * base + digit;
            // Checking after every digit keeps value within 32 bits before the next
            // multiplication, so the 64-bit arithmetic cannot wrap however long the text is.
            if (value > 0xffffffffu)
                return false;
        }
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    // Replaces each %NAME% and turns %% into a single '%': "a%%b" becomes "a%b". Inserted text is
    // not scanned again, so a '%' inside a replacement stays as it is.
    bool Substitute(const std::string& raw, unsigned line, std::size_t limit, std::string& out) {
        out.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                out += raw[i];
            } else {
                std::size_t end = raw.find('%', i + 1);
                if (end == std::string::npos)
                    return Fail(line, "unterminated '%' in '" + raw + "'");
                std::string name = raw.substr(i + 1, end - i - 1);
                if (name.empty()) {
                    out += '%';
                } else {
                    const std::string* replacement = nullptr;
                    // The loop runs to the end, so if several keys match without regard to case,
                    // the last one counts.
                    for (const auto& [key, text] : substitutions_)
                        if (EqualsIgnoreCase(key, name))
                            replacement = &text;
                    if (!replacement)
                        return Fail(line, "unknown replacement %" + name + "%");
                    out += *replacement;
                }
                // Lands on the closing '%'; the loop's increment then steps past it.
                i = end;
            }
            // Tested as the text grows, so out exceeds the limit by no more than one replacement
            // before the parse stops. A length equal to the limit is accepted.
            if (out.size() > limit)
                return Fail(line,
                            "a name or value is longer than " + std::to_string(limit) + " bytes");
        }
        return true;
    }

    // Moves to the next token; false (with the error set) on text that is no token.
    bool Next() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
        token_ = Token{};
        // Taken after the white space is skipped, so messages point to the line where the token
        // starts.
        token_.line = line_;
        // Running out of text is no error here; the callers decide whether End is acceptable where
        // they are.
        if (pos_ >= text_.size())
            return true;
        char c = text_[pos_];
        if (c == '\'') {
            token_.kind = TokenKind::Quoted;
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size())
                    return Fail(token_.line, "unterminated quoted string");
                char q = text_[pos_++];
                if (q == '\'') {
                    // A doubled quote stands for one quote character.
                    if (pos_ < text_.size() && text_[pos_] == '\'') {
                        token_.text += '\'';
                        ++pos_;
                        continue;
                    }
                    return true;
                }
                // Since line breaks are refused inside quotes, the white space loop above is the
                // only place that has to count lines.
                if (q == '\n' || q == '\r')
                    return Fail(token_.line, "a quoted string must end on its own line");
                if (static_cast<unsigned char>(q) < 0x20 && q != '\t')
                    return Fail(token_.line, "control character in a quoted string");
                token_.text += q;
                // This limits the raw text; Substitute applies its own limit to the result.
                if (token_.text.size() > kMaxValueSize)
                    return Fail(token_.line, "quoted string too long");
            }
        }
        token_.kind = TokenKind::Word;
        while (pos_ < text_.size()) {
            char w = text_[pos_];
            // As in the registrar's own scripts, only white space ends a word: "{GUID}" is a
            // name, while a lone "{", "}" or "=" is punctuation.
            if (w == ' ' || w == '\t' || w == '\r' || w == '\n' || w == '\'')
                break;
            if (static_cast<unsigned char>(w) < 0x20 || w == 0x7f)
                return Fail(line_, "control character in the script");
            token_.text += w;
            ++pos_;
            if (token_.text.size() > kMaxKeyNameSize)
                return Fail(line_,
                            "a word is longer than " + std::to_string(kMaxKeyNameSize) + " bytes");
        }
        // Punctuation is recognised only once the whole word is known, so it must stand apart:
        // "Key={" is one word, and "}}" does not close two levels.
        if (token_.text == "{")
            token_.kind = TokenKind::OpenBrace;
        else if (token_.text == "}")
            token_.kind = TokenKind::CloseBrace;
        else if (token_.text == "=")
            token_.kind = TokenKind::Equals;
        return true;
    }

    // Keeps the first message only, and returns false so that callers can report and leave in one
    // statement.
    bool Fail(unsigned line, std::string message) {
        if (error_.message.empty()) {
            error_.line = line;
            error_.message = std::move(message);
        }
        return false;
    }

    // The view and the two references belong to the caller and must outlive the parser.
    std::string_view text_;
    const Substitutions& substitutions_;
    ScriptError& error_;
    std::size_t pos_ = 0;
    // The line that pos_ is on, counted from 1; it may be past the line of token_ only while the
    // next token is being read.
    unsigned line_ = 1;
    Token token_;
};

} // namespace

bool ParseRegistrationScript(std::string_view text, const Substitutions& substitutions,
                             RegistrationScript& out, ScriptError& error) {
    out = {};
    // Must be emptied before parsing, because Fail does not overwrite a message that is already
    // there.
    error = {};
    Parser parser(text, substitutions, error);
    if (parser.Parse(out))
        return true;
    // Drops the trees completed before the error, so a caller cannot act on part of a script.
    out = {};
    return false;
}

} // namespace kestro::hosting
