/*
 * Keeps one process-wide set of text tables and the current language code behind a reader-writer
 * lock, and answers lookups with copies. The public functions forward to a single instance that is
 * built on first use. A call with placeholder values first fetches the raw text under a shared
 * lock, then fills it in after the lock is released, so expansion never blocks a language change.
 */
#include "i18n/catalog.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "i18n/texts.h"

namespace i18n {

namespace {

constexpr std::string_view kFallback = "en";

// Codes are matched exactly after normalizing, so "gr" selects the Greek table while "el" finds no
// table and shows English. The "en" row must stay, because lookups fall back to it.
static constexpr LanguageTexts kLanguages[] = {
    {"en", textsEn}, {"bg", textsBg}, {"de", textsDe}, {"es", textsEs},
    {"fr", textsFr}, {"gr", textsGr}, {"it", textsIt}, {"nl", textsNl},
    {"pt", textsPt}, {"ru", textsRu}, {"tr", textsTr},
};

// Trimmed of surrounding blanks and lower-cased (codes are ASCII).
std::string normalize(std::string_view code) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = code.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = code.find_last_not_of(kBlanks);
    std::string out(code.substr(first, last - first + 1));
    // Only the bytes A to Z change, whatever the locale: " EN\n" becomes "en".
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

class Catalog {
public:
    // The 11 built-in tables are registered here, on the first use of any catalog function, so no
    // caller can see the catalog before they are in (and static-init order cannot matter).
    Catalog() {
        for (const LanguageTexts& lang : kLanguages) {
            Table table;
            // emplace keeps the first text if a list repeats a key.
            for (const Entry& e : lang.texts()) table.emplace(e.key, e.text);
            registerTable(lang.code, std::move(table));
        }
    }

    void registerTable(std::string_view code, Table table) {
        std::string norm = normalize(code);
        if (norm.empty() || table.empty()) return;
        std::unique_lock lock(mu_);
        // The whole table is swapped, not merged: a key present only in the old table no longer
        // resolves through this code.
        tables_.insert_or_assign(std::move(norm), std::move(table));
    }

    void setLanguage(std::string_view code) {
        std::string norm = normalize(code);
        if (norm.empty()) norm = kFallback;
        std::unique_lock lock(mu_);
        current_ = std::move(norm);
    }

    std::string language() const {
        std::shared_lock lock(mu_);
        return current_;
    }

    // The key's raw text: current language, else English, else the key itself.
    std::string lookup(std::string_view key) const {
        std::shared_lock lock(mu_);
        // One lock covers both searches, so they see the same language and tables. The text is
        // copied before the lock goes, since the view points into a table that a later
        // registration may replace.
        if (auto text = find(current_, key)) return std::string(*text);
        if (auto text = find(kFallback, key)) return std::string(*text);
        return std::string(key);
    }

private:
    // Takes no lock itself: the caller must hold mu_ and finish with the returned view before
    // releasing it.
    std::optional<std::string_view> find(std::string_view code, std::string_view key) const {
        const auto table = tables_.find(code);
        if (table == tables_.end()) return std::nullopt;
        const auto entry = table->second.find(key);
        if (entry == table->second.end()) return std::nullopt;
        return entry->second;
    }

    // Guards tables_ and current_; mutable so that the const readers can lock it.
    mutable std::shared_mutex mu_;
    std::map<std::string, Table, std::less<>> tables_;
    std::string current_{kFallback};
};

Catalog& catalog() {
    static Catalog instance;
    return instance;
}

// The value of the first map that holds the name.
const std::string* lookupArg(std::string_view name, std::span<const Args* const> maps) {
    for (const Args* m : maps) {
        const auto it = m->find(name);
        if (it != m->end()) return &it->second;
    }
    return nullptr;
}

// Works in one left-to-right pass. With name=Ann, "Hi {name}, {x}" becomes "Hi Ann, {x}".
std::string expand(std::string text, std::span<const Args* const> maps) {
    if (maps.empty() || text.find('{') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find('{', pos);
        if (open == std::string::npos) break;
        // The name runs to the nearest "}", even across another "{": "{a{b}" is looked up as "a{b"
        // and, if unknown, copied whole without trying "b".
        const auto close = text.find('}', open + 1);
        if (close == std::string::npos) break;
        const std::string_view name(text.data() + open + 1, close - open - 1);
        if (const std::string* value = lookupArg(name, maps)) {
            out.append(text, pos, open - pos);
            out += *value;
        } else {
            out.append(text, pos, close + 1 - pos);
        }
        pos = close + 1;
    }
    // Copies what follows the last placeholder, including an unclosed "{"; when pos equals the
    // size this appends nothing.
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

std::span<const LanguageTexts> builtinLanguages() { return kLanguages; }

void Register(std::string_view code, Table table) { catalog().registerTable(code, std::move(table)); }

void SetLanguage(std::string_view code) { catalog().setLanguage(code); }

std::string Language() { return catalog().language(); }

std::string T(std::string_view key) { return catalog().lookup(key); }

std::string T(std::string_view key, const Args& args) {
    const Args* maps[] = {&args};
    return detail::translate(key, maps);
}

std::string T(std::string_view key, const Args& first, const Args& second) {
    const Args* maps[] = {&first, &second};
    return detail::translate(key, maps);
}

namespace detail {
std::string translate(std::string_view key, std::span<const Args* const> maps) {
    return expand(catalog().lookup(key), maps);
}
}  // namespace detail

}  // namespace i18n
