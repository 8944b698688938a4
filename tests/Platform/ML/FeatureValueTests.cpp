/*
 * Checks the feature values passed into and out of models. FeatureType must keep its raw codes in
 * both directions. FeatureValue, made by the from* factories, holds one kind, and its typed
 * accessors give zero, an empty string or null for other kinds. DictionaryFeatureProvider looks
 * values up by name and shares array handles rather than elements. ArrayBatchProvider indexes a
 * list of providers with bounds checks.
 */
#include "Platform/ML/FeatureValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace platform::ml {
namespace {

TEST(FeatureType, RawValues) {
    struct Row {
        FeatureType type;
        std::int64_t raw;
    };
    // Raw code 4 belongs to no type in this table, so it is checked separately to map back to
    // invalid.
    for (const Row& r : {Row{FeatureType::invalid, 0}, Row{FeatureType::int64, 1}, Row{FeatureType::double_, 2},
                         Row{FeatureType::string, 3}, Row{FeatureType::multiArray, 5},
                         Row{FeatureType::dictionary, 6}, Row{FeatureType::state, 8}}) {
        EXPECT_EQ(toRaw(r.type), r.raw);
        EXPECT_EQ(featureTypeFromRaw(r.raw), r.type);
    }
    EXPECT_EQ(featureTypeFromRaw(4), FeatureType::invalid);
}

TEST(FeatureValue, HoldsOneKindAndReadsOthersAsEmpty) {
    EXPECT_EQ(FeatureValue().type(), FeatureType::invalid);
    EXPECT_TRUE(FeatureValue().isUndefined());

    const auto i = FeatureValue::fromInt64(-7);
    EXPECT_EQ(i.type(), FeatureType::int64);
    EXPECT_EQ(i.int64Value(), -7);
    // An int64 reads exactly as a double, while the array and string accessors give null and
    // empty.
    EXPECT_EQ(i.doubleValue(), -7.0);
    EXPECT_EQ(i.multiArrayValue(), nullptr);
    EXPECT_EQ(i.stringValue(), "");

    const auto d = FeatureValue::fromDouble(2.75);
    EXPECT_EQ(d.type(), FeatureType::double_);
    // Reading a double as int64 drops the fraction: 2.75 gives 2.
    EXPECT_EQ(d.int64Value(), 2);
    // NaN reads as 0, and a value beyond the int64 range saturates at its maximum instead of
    // overflowing.
    EXPECT_EQ(FeatureValue::fromDouble(std::numeric_limits<double>::quiet_NaN()).int64Value(), 0);
    EXPECT_EQ(FeatureValue::fromDouble(1e300).int64Value(), std::numeric_limits<std::int64_t>::max());

    const auto s = FeatureValue::fromString("en");
    EXPECT_EQ(s.type(), FeatureType::string);
    EXPECT_EQ(s.stringValue(), "en");
    EXPECT_EQ(s.int64Value(), 0);

    const auto byName = FeatureValue::fromDictionary(StringDictionary{{"yes", 0.9}, {"no", 0.1}});
    EXPECT_EQ(byName.type(), FeatureType::dictionary);
    ASSERT_NE(byName.stringDictionaryValue(), nullptr);
    EXPECT_EQ(byName.stringDictionaryValue()->at("yes"), 0.9);
    // A string-keyed dictionary gives null through the int64-keyed accessor.
    EXPECT_EQ(byName.int64DictionaryValue(), nullptr);
    const auto byId = FeatureValue::fromDictionary(Int64Dictionary{{3, 0.5}});
    EXPECT_EQ(byId.int64DictionaryValue()->at(3), 0.5);
}

// Feature values hold array handles: chaining one model's output into the next model's
// input shares the elements.
TEST(DictionaryFeatureProvider, SharesArraysWithoutCopying) {
    MultiArray mel({1, 80, 3}, MultiArrayDataType::float32);
    DictionaryFeatureProvider provider({{"melspectrogram_features", mel}, {"length", FeatureValue::fromInt64(3)}});
    // featureNames is a sorted set, so the order does not follow the constructor's list.
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"length", "melspectrogram_features"}));
    EXPECT_EQ(provider.featureValue("missing"), std::nullopt);
    auto value = provider.featureValue("melspectrogram_features");
    ASSERT_TRUE(value && value->multiArrayValue());
    // The provider holds a handle to mel's own elements, so the later setValue on mel shows
    // through a fresh lookup.
    EXPECT_TRUE(value->multiArrayValue()->isSameArray(mel));
    mel.setValue(5, 1.25);
    EXPECT_EQ(provider.featureValue("melspectrogram_features")->multiArrayValue()->value(5), 1.25);
}

TEST(ArrayBatchProvider, IndexesItsProviders) {
    auto a = std::make_shared<DictionaryFeatureProvider>(FeatureMap{{"waveform", FeatureValue::fromInt64(1)}});
    ArrayBatchProvider batch({a, a});
    EXPECT_EQ(batch.count(), 2u);
    // features returns a reference to the stored provider itself, and both entries here are the
    // same provider.
    EXPECT_EQ(&batch.features(1), a.get());
    EXPECT_THROW(batch.features(2), std::out_of_range);
    // A null provider is rejected when the batch is constructed.
    EXPECT_THROW(ArrayBatchProvider({nullptr}), std::invalid_argument);
}

}  // namespace
}  // namespace platform::ml
