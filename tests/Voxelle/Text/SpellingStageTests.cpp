/*
 * Tests SpellingStage's rewriting of American spellings into Australian or British ones and the
 * sizes of its word tables. Also covers the SpellingVariant helpers that give a variant's raw
 * name, pick a default from a region code and read the region from the locale environment.
 * Parameterised cases each build a new stage and apply it to one input. The table test feeds every
 * row in one string and expects the whole converted string, so americanWords and australianWords
 * must match word for word.
 */
#include <gtest/gtest.h>

#include <string>

#include "Voxelle/Text/SpellingStage.h"
#include "tests/Support/TempHome.h"

namespace voxelle {
namespace {

// One rewrite check: the variant, the text given and the text expected back.
struct SpellingCase {
    SpellingVariant variant;
    std::string input;
    std::string expected;
};

// gtest uses this to label a failing parameter with its variant name and quoted input.
void PrintTo(const SpellingCase& c, std::ostream* os) { *os << toRaw(c.variant) << " " << ::testing::PrintToString(c.input); }

class SpellingCases : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(SpellingCases, RewritesAmericanSpelling) {
    EXPECT_EQ(SpellingStage(true, GetParam().variant).apply(GetParam().input), GetParam().expected);
}

// Short names keep the case table readable.
constexpr auto au = SpellingVariant::australian;
constexpr auto gb = SpellingVariant::british;
constexpr auto us = SpellingVariant::american;

// The cases pin the rules: american leaves text as it is; "program" changes for gb only; case
// follows the input, so COLOR gives COLOUR and Color gives Colour, while mixed forms such as CoLoR
// become Colour and cOLOR becomes colour; "bOULDER" comes back as "boulder" though its spelling is
// unchanged; a digit or hyphen before a word doesn't stop its rewrite ("3meters" to "3metres");
// and "ReOrganize" gives "Reorganise".
INSTANTIATE_TEST_SUITE_P(
    Examples, SpellingCases,
    ::testing::Values(
        SpellingCase{us, "colour organise color organize", "colour organise color organize"},
        SpellingCase{gb, "Program programs", "Programme programmes"}, SpellingCase{au, "Program programs", "Program programs"},
        SpellingCase{au, "neighborhood's", "neighbourhood's"}, SpellingCase{au, "LICENSE", "LICENCE"}, SpellingCase{au, "Tire", "Tyre"},
        SpellingCase{au, "bOULDER", "boulder"}, SpellingCase{au, "size Prize seized capsizing", "size Prize seized capsizing"},
        SpellingCase{au, "sizable", "sizable"}, SpellingCase{au, "Analyze", "Analyse"}, SpellingCase{au, "citizen horizon", "citizen horizon"},
        SpellingCase{au, "caf\u00E9-color", "caf\u00E9-colour"}, SpellingCase{au, "", ""}, SpellingCase{au, "12 -- !? 3.5", "12 -- !? 3.5"},
        SpellingCase{au, "organization", "organisation"}, SpellingCase{au, "Realized", "Realised"},
        SpellingCase{au, "CRITICIZING", "CRITICISING"}, SpellingCase{au, "organizers", "organisers"},
        SpellingCase{au, "organizations", "organisations"}, SpellingCase{au, "ReOrganize", "Reorganise"},
        SpellingCase{au, "COLOR Color CoLoR cOLOR", "COLOUR Colour Colour colour"}, SpellingCase{au, "color's", "colour's"},
        SpellingCase{au, "gray-blue", "grey-blue"}, SpellingCase{au, "3meters", "3metres"}, SpellingCase{au, "ize Ize", "ize Ize"},
        SpellingCase{au, "axe AXE", "axe AXE"}, SpellingCase{gb, "the gray center", "the grey centre"},
        SpellingCase{gb, "realize", "realise"}, SpellingCase{au, "A", "A"}, SpellingCase{au, "I realized", "I realised"},
        // Words that merely contain "size" keep it, and so does "baize".
        SpellingCase{au, "oversize oversized undersize undersized outsize outsized",
             "oversize oversized undersize undersized outsize outsized"},
        SpellingCase{au, "Supersize supersized supersizes supersizing baize",
             "Supersize supersized supersizes supersizing baize"},
        SpellingCase{gb, "Belize BELIZE organized", "Belize BELIZE organised"},
        SpellingCase{au, "\u00E9colorize", "\u00E9colorise"}));

// Every row of the word table, American to Australian, in one text.
const std::string americanWords =
    "color colors colored coloring colorful colorless favor favors favored favoring favorite favorites "
    "favorable favorably honor honors honored honoring honorable labor labors labored laboring laborer "
    "laborers neighbor neighbors neighborhood neighborhoods neighboring neighborly behavior behaviors "
    "behavioral behaviorally flavor flavors flavored flavoring flavorful harbor harbors harbored humor "
    "humors humorless rumor rumors rumored endeavor endeavors savior saviors splendor vigor valor armor "
    "armored parlor rigor odor odors center centers centered centering centerpiece meter meters kilometer "
    "kilometers centimeter centimeters millimeter millimeters liter liters theater theaters fiber fibers "
    "somber specter caliber luster maneuver maneuvers defense defenses offense offenses license licenses "
    "pretense vise traveling traveled traveler travelers canceling canceled modeling modeled labeling "
    "labeled signaling signaled counseling counseled counselor counselors fueling fueled marveling "
    "marveled totaling totaled enrollment fulfill fulfills skillful willful tire tires gray grayer "
    "grayish mold molds moldy smolder boulder catalog catalogs dialog dialogs analog aluminum jewelry "
    "curb curbs plow plows pajamas draft drafts aging axe donut donuts sulfur cozy mustache airplane "
    "airplanes artifact artifacts encyclopedia medieval analyze analyzes analyzed analyzing analyzer "
    "analyzers paralyze paralyzed paralyzing catalyze catalyzed";
// Lines up one to one with americanWords; "boulder" and "axe" are the same in both, so rows that
// keep a word are checked too.
const std::string australianWords =
    "colour colours coloured colouring colourful colourless favour favours favoured favouring favourite "
    "favourites favourable favourably honour honours honoured honouring honourable labour labours "
    "laboured labouring labourer labourers neighbour neighbours neighbourhood neighbourhoods neighbouring "
    "neighbourly behaviour behaviours behavioural behaviourally flavour flavours flavoured flavouring "
    "flavourful harbour harbours harboured humour humours humourless rumour rumours rumoured endeavour "
    "endeavours saviour saviours splendour vigour valour armour armoured parlour rigour odour odours "
    "centre centres centred centring centrepiece metre metres kilometre kilometres centimetre centimetres "
    "millimetre millimetres litre litres theatre theatres fibre fibres sombre spectre calibre lustre "
    "manoeuvre manoeuvres defence defences offence offences licence licences pretence vice travelling "
    "travelled traveller travellers cancelling cancelled modelling modelled labelling labelled signalling "
    "signalled counselling counselled counsellor counsellors fuelling fuelled marvelling marvelled "
    "totalling totalled enrolment fulfil fulfils skilful wilful tyre tyres grey greyer greyish mould "
    "moulds mouldy smoulder boulder catalogue catalogues dialogue dialogues analogue aluminium jewellery "
    "kerb kerbs plough ploughs pyjamas draught draughts ageing axe doughnut doughnuts sulphur cosy "
    "moustache aeroplane aeroplanes artefact artefacts encyclopaedia mediaeval analyse analyses analysed "
    "analysing analyser analysers paralyse paralysed paralysing catalyse catalysed";
// Every word that merely ends in an -ize suffix, the listed ones and those made of "size".
const std::string iseExceptionWords =
    "size sizes sized sizing sizer sizers resize resizes resized resizing downsize downsizes downsized "
    "downsizing upsize upsizes upsized upsizing capsize capsizes capsized capsizing seize seizes seized "
    "seizing seizure seizures prize prizes prized prizing maize assize assizes gaze gazes gazed gazing "
    "oversize oversized undersize undersized outsize outsized supersize supersized baize";

// au and gb must give the same output here, since no British-only word is in these texts, and
// every exception word must come back unchanged.
TEST(SpellingStage, EveryTableRowAndEveryExceptionAsWritten) {
    for (auto variant : {au, gb}) {
        SCOPED_TRACE(std::string(toRaw(variant)));
        const SpellingStage stage(true, variant);
        EXPECT_EQ(stage.apply(americanWords), australianWords);
        EXPECT_EQ(stage.apply(iseExceptionWords), iseExceptionWords);
    }
}

// The counts pin the table sizes, so an added or dropped row fails here; "program" is absent from
// the australian table, matching the au case that leaves it unchanged.
TEST(SpellingStage, TablesHaveTheirSize) {
    EXPECT_EQ(SpellingStage::australian().size(), 170u);
    EXPECT_EQ(SpellingStage::britishOnly().size(), 2u);
    EXPECT_EQ(SpellingStage::iseExceptions().size(), 51u);
    EXPECT_EQ(SpellingStage::australian().at("maneuvers"), "manoeuvres");
    EXPECT_EQ(SpellingStage::australian().at("catalyzed"), "catalysed");
    EXPECT_FALSE(SpellingStage::australian().count("program"));
}

// Parsing is exact: "British" with a capital is rejected, as is an unknown name such as
// "canadian".
TEST(SpellingVariant, RawValuesAreExact) {
    EXPECT_EQ(toRaw(SpellingVariant::australian), "australian");
    EXPECT_EQ(toRaw(SpellingVariant::british), "british");
    EXPECT_EQ(toRaw(SpellingVariant::american), "american");
    EXPECT_EQ(spellingVariantFromRaw("british"), SpellingVariant::british);
    EXPECT_EQ(spellingVariantFromRaw("British"), std::nullopt);
    EXPECT_EQ(spellingVariantFromRaw("canadian"), std::nullopt);
}

// Region codes match in either case; NZ maps to australian, UK and IE to british, and only US to
// american, while any other code, including empty, CA and DE, falls back to australian.
TEST(SpellingVariant, DefaultsFromTheRegion) {
    const std::vector<std::pair<std::string, SpellingVariant>> cases{
        {"au", au}, {"AU", au}, {"NZ", au}, {"GB", gb}, {"gb", gb}, {"UK", gb}, {"IE", gb},
        {"US", us}, {"us", us}, {"CA", au}, {"", au}, {"DE", au},
    };
    for (const auto& [region, variant] : cases) EXPECT_EQ(defaultSpellingVariant(region), variant) << region;
}

// The cases show LC_ALL outranks LC_MESSAGES, which outranks LANG, and an empty LC_ALL is passed
// over. The region is the part after the underscore, ended by a dot or "@". "C", "C.UTF-8" and no
// variable at all give an empty region; a nullopt field stands for a variable that isn't set.
TEST(SpellingVariant, LocaleRegionComesFromTheEnvironment) {
    testsupport::TempHome home;
    struct Env {
        std::optional<std::string> all, messages, lang;
        std::string region;
    };
    const std::vector<Env> cases{
        {std::nullopt, std::nullopt, "en_GB.UTF-8", "GB"},
        {std::nullopt, "en_US.UTF-8", "en_GB.UTF-8", "US"},
        {"en_AU.UTF-8", "en_US.UTF-8", "en_GB.UTF-8", "AU"},
        {"", "en_IE", "en_GB.UTF-8", "IE"},
        {std::nullopt, std::nullopt, "de_DE@euro", "DE"},
        {std::nullopt, std::nullopt, "C", ""},
        {std::nullopt, std::nullopt, "C.UTF-8", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        home.setEnv("LC_ALL", c.all);
        home.setEnv("LC_MESSAGES", c.messages);
        home.setEnv("LANG", c.lang);
        // Failures are labelled with the LANG value, or "-" when it is absent.
        EXPECT_EQ(currentLocaleRegion(), c.region) << c.lang.value_or("-");
    }
}

}  // namespace
}  // namespace voxelle
