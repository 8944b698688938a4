/*
 * Rewrites American spellings in dictated text for the Australian and British variants, and maps
 * variants to and from raw strings and locale regions. apply walks the text one grapheme at a time
 * and gathers runs of letters into words. flush looks each word up in the British-only table
 * (British only), then in the shared table built from the five row groups, then tries the -ize
 * rule in iseForm, which skips iseExceptions. Replacements take the source word's case through
 * matchingCase, and each non-letter character is copied through as it is. The tables are built on
 * first use and shared by all instances.
 */
#include "Voxelle/Text/SpellingStage.h"

#include <cstdlib>
#include <utility>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

using Rows = std::vector<std::pair<const char*, const char*>>;

// -or → -our
const Rows groupOur{
    {"color", "colour"},         {"colors", "colours"},           {"colored", "coloured"},
    {"coloring", "colouring"},   {"colorful", "colourful"},       {"colorless", "colourless"},
    {"favor", "favour"},         {"favors", "favours"},           {"favored", "favoured"},
    {"favoring", "favouring"},   {"favorite", "favourite"},       {"favorites", "favourites"},
    {"favorable", "favourable"}, {"favorably", "favourably"},     {"honor", "honour"},
    {"honors", "honours"},       {"honored", "honoured"},         {"honoring", "honouring"},
    {"honorable", "honourable"}, {"labor", "labour"},             {"labors", "labours"},
    {"labored", "laboured"},     {"laboring", "labouring"},       {"laborer", "labourer"},
    {"laborers", "labourers"},   {"neighbor", "neighbour"},       {"neighbors", "neighbours"},
    {"neighborhood", "neighbourhood"}, {"neighborhoods", "neighbourhoods"}, {"neighboring", "neighbouring"},
    {"neighborly", "neighbourly"}, {"behavior", "behaviour"},     {"behaviors", "behaviours"},
    {"behavioral", "behavioural"}, {"behaviorally", "behaviourally"}, {"flavor", "flavour"},
    {"flavors", "flavours"},     {"flavored", "flavoured"},       {"flavoring", "flavouring"},
    {"flavorful", "flavourful"}, {"harbor", "harbour"},           {"harbors", "harbours"},
    {"harbored", "harboured"},   {"humor", "humour"},             {"humors", "humours"},
    {"humorless", "humourless"}, {"rumor", "rumour"},             {"rumors", "rumours"},
    {"rumored", "rumoured"},     {"endeavor", "endeavour"},       {"endeavors", "endeavours"},
    {"savior", "saviour"},       {"saviors", "saviours"},         {"splendor", "splendour"},
    {"vigor", "vigour"},         {"valor", "valour"},             {"armor", "armour"},
    {"armored", "armoured"},     {"parlor", "parlour"},           {"rigor", "rigour"},
    {"odor", "odour"},           {"odors", "odours"},
};

// -er → -re
const Rows groupRe{
    {"center", "centre"},         {"centers", "centres"},         {"centered", "centred"},
    {"centering", "centring"},    {"centerpiece", "centrepiece"}, {"meter", "metre"},
    {"meters", "metres"},         {"kilometer", "kilometre"},     {"kilometers", "kilometres"},
    {"centimeter", "centimetre"}, {"centimeters", "centimetres"}, {"millimeter", "millimetre"},
    {"millimeters", "millimetres"}, {"liter", "litre"},           {"liters", "litres"},
    {"theater", "theatre"},       {"theaters", "theatres"},       {"fiber", "fibre"},
    {"fibers", "fibres"},         {"somber", "sombre"},           {"specter", "spectre"},
    {"caliber", "calibre"},       {"luster", "lustre"},           {"maneuver", "manoeuvre"},
    {"maneuvers", "manoeuvres"},
};

// -se → -ce
const Rows groupCe{
    {"defense", "defence"}, {"defenses", "defences"}, {"offense", "offence"},   {"offenses", "offences"},
    {"license", "licence"}, {"licenses", "licences"}, {"pretense", "pretence"}, {"vise", "vice"},
};

// single and double l
const Rows groupL{
    {"traveling", "travelling"}, {"traveled", "travelled"},     {"traveler", "traveller"},
    {"travelers", "travellers"}, {"canceling", "cancelling"},   {"canceled", "cancelled"},
    {"modeling", "modelling"},   {"modeled", "modelled"},       {"labeling", "labelling"},
    {"labeled", "labelled"},     {"signaling", "signalling"},   {"signaled", "signalled"},
    {"counseling", "counselling"}, {"counseled", "counselled"}, {"counselor", "counsellor"},
    {"counselors", "counsellors"}, {"fueling", "fuelling"},     {"fueled", "fuelled"},
    {"marveling", "marvelling"}, {"marveled", "marvelled"},     {"totaling", "totalling"},
    {"totaled", "totalled"},     {"enrollment", "enrolment"},   {"fulfill", "fulfil"},
    {"fulfills", "fulfils"},     {"skillful", "skilful"},       {"willful", "wilful"},
};

// other words
const Rows groupOther{
    {"tire", "tyre"},           {"tires", "tyres"},           {"gray", "grey"},
    {"grayer", "greyer"},       {"grayish", "greyish"},       {"mold", "mould"},
    {"molds", "moulds"},        {"moldy", "mouldy"},          {"smolder", "smoulder"},
    {"boulder", "boulder"},     {"catalog", "catalogue"},     {"catalogs", "catalogues"},
    {"dialog", "dialogue"},     {"dialogs", "dialogues"},     {"analog", "analogue"},
    {"aluminum", "aluminium"},  {"jewelry", "jewellery"},     {"curb", "kerb"},
    {"curbs", "kerbs"},         {"plow", "plough"},           {"plows", "ploughs"},
    {"pajamas", "pyjamas"},     {"draft", "draught"},         {"drafts", "draughts"},
    {"aging", "ageing"},        {"axe", "axe"},               {"donut", "doughnut"},
    {"donuts", "doughnuts"},    {"sulfur", "sulphur"},        {"cozy", "cosy"},
    {"mustache", "moustache"},  {"airplane", "aeroplane"},    {"airplanes", "aeroplanes"},
    {"artifact", "artefact"},   {"artifacts", "artefacts"},   {"encyclopedia", "encyclopaedia"},
    {"medieval", "mediaeval"},  {"analyze", "analyse"},       {"analyzes", "analyses"},
    {"analyzed", "analysed"},   {"analyzing", "analysing"},   {"analyzer", "analyser"},
    {"analyzers", "analysers"}, {"paralyze", "paralyse"},     {"paralyzed", "paralysed"},
    {"paralyzing", "paralysing"}, {"catalyze", "catalyse"},   {"catalyzed", "catalysed"},
};

// Tried in this order by iseForm, which returns at the first match; no two of these share an
// ending, so at most one matches a word, and "izations" is never taken for "ization" or "ize".
constexpr std::array<std::string_view, 8> iseSuffixes{"ization", "izations", "ize",  "izes",
                                                      "ized",    "izing",    "izer", "izers"};

// True for an empty suffix. Bytes are compared as they are, so iseForm passes the lowercased word
// to match these lowercase suffixes.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether a character counts as uppercase: its single code point has the Uppercase
// property, or, made of several, it equals its uppercase and differs from its lowercase.
bool isUppercaseCharacter(std::string_view c) {
    // decodeAt moves pos past the first code point, so pos at the end means the character is one
    // code point. A precomposed "É" uses the Uppercase property; "E" followed by a combining
    // accent goes to the upper/lower comparison.
    std::size_t pos = 0;
    const char32_t first = textunits::decodeAt(c, pos);
    if (pos == c.size()) return textunits::isUppercase(first);
    return textunits::uppercased(c) == c && textunits::lowercased(c) != c;
}

}  // namespace

// The final return covers a value outside the three enumerators, which the switch does not list.
std::string_view toRaw(SpellingVariant variant) {
    switch (variant) {
        case SpellingVariant::australian: return "australian";
        case SpellingVariant::british: return "british";
        case SpellingVariant::american: return "american";
    }
    return "australian";
}

// The comparison is exact and case-sensitive: "australian" gives a variant, "Australian" gives
// nullopt.
std::optional<SpellingVariant> spellingVariantFromRaw(std::string_view raw) {
    for (auto v : allSpellingVariants)
        if (toRaw(v) == raw) return v;
    return std::nullopt;
}

// Example: "nz" uppercases to "NZ" and gives australian; "CA" and "" fall through to australian.
SpellingVariant defaultSpellingVariant(std::string_view regionCode) {
    const std::string code = textunits::uppercased(regionCode);
    if (code == "AU" || code == "NZ") return SpellingVariant::australian;
    if (code == "GB" || code == "UK" || code == "IE") return SpellingVariant::british;
    if (code == "US") return SpellingVariant::american;
    return SpellingVariant::australian;
}

std::string currentLocaleRegion() {
    std::string_view locale;
    // The first variable that is set and non-empty wins; when none is, locale stays empty and the
    // function returns an empty region.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    // language[_territory][.codeset][@modifier]
    locale = locale.substr(0, locale.find_first_of(".@"));
    const auto sep = locale.find_first_of("_-");
    if (sep == std::string_view::npos) return {};
    return std::string(locale.substr(sep + 1));
}

// Built once, on the first call, by a static initialiser that the language makes thread-safe. Keys
// are lowercase American forms, so callers must lowercase a word before find.
const SpellingStage::Table& SpellingStage::australian() {
    static const Table table = [] {
        Table t;
        // Only a capacity hint; the map grows if the groups hold more rows.
        t.reserve(180);
        // emplace never overwrites, so group order decides which row survives for a key that
        // appears twice.
        for (const Rows* group : {&groupOur, &groupRe, &groupCe, &groupL, &groupOther})
            for (const auto& [american, australian] : *group) t.emplace(american, australian);  // first one stays
        return t;
    }();
    return table;
}

// apply consults this before australian() for the british variant, so a row here overrides a
// shared row with the same key.
const SpellingStage::Table& SpellingStage::britishOnly() {
    static const Table table{{"program", "programme"}, {"programs", "programmes"}};
    return table;
}

// Entries are compared with the lowercased whole word, so they must be lowercase, and a listed
// word keeps its -ize ending.
const std::set<std::string, std::less<>>& SpellingStage::iseExceptions() {
    static const std::set<std::string, std::less<>> set{
        "size",     "sizes",     "sized",     "sizing",     "sizer",    "sizers",    "resize",   "resizes",
        "resized",  "resizing",  "downsize",  "downsizes",  "downsized", "downsizing", "upsize",  "upsizes",
        "upsized",  "upsizing",  "capsize",   "capsizes",   "capsized", "capsizing", "seize",    "seizes",
        "seized",   "seizing",   "seizure",   "seizures",   "prize",    "prizes",    "prized",   "prizing",
        "maize",    "assize",    "assizes",   "gaze",       "gazes",    "gazed",     "gazing",
        // Words built on "size" that the rule would otherwise turn into "-sise", "baize",
        // and the country Belize.
        "oversize", "oversized", "undersize", "undersized", "outsize",  "outsized",  "supersize", "supersized",
        "supersizes", "supersizing", "baize", "belize",
    };
    return set;
}

// Case is judged per grapheme. "COLOR" gives "COLOUR", "Color" gives "Colour", and "cOLOR" gives
// "colour". A single capital such as "I" counts only as a first capital, because all capitals
// needs at least two characters.
std::string SpellingStage::matchingCase(std::string_view source, std::string_view replacement) {
    const auto chars = textunits::characters(source);
    // An empty source leaves the replacement as given.
    if (chars.empty()) return std::string(replacement);
    bool allUpper = chars.size() >= 2;
    for (std::size_t i = 0; i < chars.size() && allUpper; ++i) allUpper = isUppercaseCharacter(chars[i]);
    if (allUpper) return textunits::uppercased(replacement);
    if (isUppercaseCharacter(chars.front())) {
        const auto replacementChars = textunits::characters(replacement);
        if (replacementChars.empty()) return std::string(replacement);
        // Only the first grapheme of the replacement is uppercased, and the rest is appended byte
        // for byte, so the replacement must already be lowercase.
        std::string out = textunits::uppercased(replacementChars.front());
        out += replacement.substr(replacementChars.front().size());
        return out;
    }
    return std::string(replacement);
}

// Example: "Organized" lowercases to "organized", is not an exception, and ends in "ized". Its
// stem is the first 5 of 9 characters, "Organ". The suffix becomes "ised", and "organised" takes
// the source case to give "Organised".
std::optional<std::string> SpellingStage::iseForm(std::string_view word) {
    const std::string lower = textunits::lowercased(word);
    if (iseExceptions().count(lower)) return std::nullopt;
    for (auto suffix : iseSuffixes) {
        if (!endsWith(lower, suffix)) continue;
        const auto chars = textunits::characters(word);
        // At least two characters must come before the suffix. "ized" on its own has 4 characters
        // where 6 are needed, so it keeps its form.
        if (chars.size() < suffix.size() + 2) return std::nullopt;
        std::size_t stemBytes = 0;
        // Sums the bytes of every character except the last suffix.size(). The suffix is ASCII, so
        // its byte count equals its character count.
        for (std::size_t i = 0; i + suffix.size() < chars.size(); ++i) stemBytes += chars[i].size();
        std::string form(word.substr(0, stemBytes));
        // Only the suffix's 'z' letters change; the stem is copied from the word unaltered.
        for (char c : suffix) form += c == 'z' ? 's' : c;
        // Lowercasing first gives matchingCase the lowercase replacement it expects.
        return matchingCase(word, textunits::lowercased(form));
    }
    return std::nullopt;
}

// Example: "The COLOR centers" gives "The", a copied space, "COLOR" found as "colour" and cased to
// "COLOUR", a space, and "centres".
std::string SpellingStage::apply(const std::string& text) const {
    if (variant == SpellingVariant::american || text.empty()) return text;
    const Table& table = australian();
    // extra stays null for australian, so only the shared table and the -ize rule apply.
    const Table* extra = variant == SpellingVariant::british ? &britishOnly() : nullptr;

    std::string out;
    out.reserve(text.size());
    // The two offsets being equal means no word is pending.
    std::size_t wordStart = 0, wordEnd = 0;  // the pending word, as a byte range of `text`

    auto flush = [&] {
        if (wordEnd == wordStart) return;
        const std::string_view word(text.data() + wordStart, wordEnd - wordStart);
        const std::string lower = textunits::lowercased(word);
        const std::string* replacement = nullptr;
        if (extra) {
            if (auto it = extra->find(lower); it != extra->end()) replacement = &it->second;
        }
        if (!replacement) {
            if (auto it = table.find(lower); it != table.end()) replacement = &it->second;
        }
        if (replacement) {
            out += matchingCase(word, *replacement);
        } else if (auto form = iseForm(word)) {
            out += *form;
        } else {
            out += word;
        }
        // Empties the range so that the next letter opens a new word.
        wordStart = wordEnd;
    };

    std::size_t offset = 0;
    for (auto c : textunits::characters(text)) {
        // A grapheme counts as a letter when its first code point is alphabetic. Digits,
        // apostrophes and hyphens end a word, so "color's" is handled as "color", "'" and "s".
        if (textunits::isAlphabetic(textunits::firstCodePoint(c))) {
            if (wordEnd == wordStart) wordStart = offset;
            wordEnd = offset + c.size();
        } else {
            // The pending word must be flushed before the separator is copied, or the output would
            // fall out of text order.
            flush();
            out += c;
        }
        offset += c.size();
    }
    // A word at the very end has no separator after it, so it is flushed here.
    flush();
    return out;
}

}  // namespace voxelle
