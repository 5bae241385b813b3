// The registration script parser over any text. A script that parses stays within the parser's
// limits; one that does not leaves nothing behind. Replacements are made after the text is
// split into tokens, so two replacement sets of the same lengths, one of them full of braces,
// quotes and percent signs, must give scripts of the same shape.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/hosting/registration_script.h"
#include "support/fuzz_check.h"

namespace hosting = kestro::hosting;

namespace {

void CheckLimits(const hosting::ScriptKey& key, unsigned depth) {
    FUZZ_CHECK(depth <= hosting::kMaxKeyDepth);
    FUZZ_CHECK(key.name.size() <= hosting::kMaxKeyNameSize);
    FUZZ_CHECK(key.defaultValue.text.size() <= hosting::kMaxValueSize);
    for (const hosting::ScriptValue& v : key.values) {
        FUZZ_CHECK(v.name.size() <= hosting::kMaxKeyNameSize);
        FUZZ_CHECK(v.text.size() <= hosting::kMaxValueSize);
    }
    for (const hosting::ScriptKey& sub : key.subkeys)
        CheckLimits(sub, depth + 1);
}

// The shape of a script: roots, nesting, flags and value types, without any text.
void Shape(const hosting::ScriptKey& key, std::string& out) {
    out += '{';
    out += static_cast<char>('0' + static_cast<int>(key.flag));
    out += key.hasDefault ? (key.defaultValue.type == hosting::ValueType::String ? 's' : 'd') : '-';
    for (const hosting::ScriptValue& v : key.values)
        out += v.type == hosting::ValueType::String ? 'S' : 'D';
    for (const hosting::ScriptKey& sub : key.subkeys)
        Shape(sub, out);
    out += '}';
}

std::string Shape(const hosting::RegistrationScript& script) {
    std::string out;
    for (const hosting::ScriptTree& tree : script.trees) {
        out += static_cast<char>('A' + static_cast<int>(tree.root));
        for (const hosting::ScriptKey& key : tree.keys)
            Shape(key, out);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > hosting::kMaxScriptSize + 16)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Replacements of equal lengths, so that the size limits treat both sets alike.
    static const hosting::Substitutions tricky = {
        {"MODULE", "}{ '\" %%=val s 'x' } ForceRemove {"}, {"CLSID", "}'\"%{=}%"}, {"N", "7"}};
    static const hosting::Substitutions plain = [] {
        hosting::Substitutions s = tricky;
        for (auto& [name, value] : s)
            if (name != "N")
                value.assign(value.size(), 'a');
        return s;
    }();

    hosting::RegistrationScript a;
    hosting::ScriptError errorA;
    const bool okA = hosting::ParseRegistrationScript(text, plain, a, errorA);
    hosting::RegistrationScript b;
    hosting::ScriptError errorB;
    const bool okB = hosting::ParseRegistrationScript(text, tricky, b, errorB);

    FUZZ_CHECK(okA == okB);
    if (!okA) {
        FUZZ_CHECK(a.trees.empty() && b.trees.empty());
        FUZZ_CHECK(!errorA.message.empty());
        return 0;
    }
    for (const hosting::ScriptTree& tree : a.trees)
        for (const hosting::ScriptKey& key : tree.keys)
            CheckLimits(key, 1);
    FUZZ_CHECK(Shape(a) == Shape(b));
    return 0;
}
