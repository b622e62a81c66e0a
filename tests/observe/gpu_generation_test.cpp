/*
 * Checks how a raw display-adapter name becomes a generation record and a short label. One table
 * of names goes through parse, the record is converted to JSON, and the keys a row lists are
 * compared, followed by the label where the row gives one. A second test feeds parse JSON values
 * that are not names and fixes the key order of the record. It then empties fields step by step to
 * walk through the fallbacks of label. The cases share no state, so rows can be added in any
 * order.
 */
#include "observe/gpu_generation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::observe {
namespace {

using core::Json;

// The parsed record as JSON with only the keys a case names, so each row
// states what it is about and nothing else.
struct Case {
  const char* name;
  // Keys left out here are not compared, so a row says nothing about them; an explicit nullptr
  // does demand a null value.
  Json expect;
  // Null skips the label check for the row.
  const char* label;
};

// The series drops the low digits of the model: 2060 gives 20, 1660 gives 16 and GTX 980 gives 9.
// Radeon names round down instead, so 580 gives 500 and 6800 gives 6000, while Arc uses its
// letter.
TEST(GpuGeneration, NamesParseToTheirGeneration) {
  // RTX4090 matches without a space, but the M straight after 6600 sends that name to the family
  // "other" with a null model. In the last row a tab, repeated spaces and a UTF-8 no-break space
  // each become one space. Its literal is split after \xA0 because the hex escape would otherwise
  // swallow the digits 4070.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 2060 SUPER",
       {{"vendor", "nvidia"},
        {"family", "rtx"},
        {"model", 2060},
        {"series", 20},
        {"dlss_sr", true},
        {"dlss_fg", false},
        {"dlss_transformer_fp8", false},
        {"dlss_mfg", false},
        {"rebar_capable", false}},
       "RTX 20-series"},
      {"NVIDIA GeForce RTX 4070",
       {{"series", 40},
        {"dlss_fg", true},
        {"dlss_transformer_fp8", true},
        {"dlss_mfg", false},
        {"rebar_capable", true}},
       "RTX 40-series"},
      {"NVIDIA GeForce RTX 5080", {{"series", 50}, {"dlss_mfg", true}, {"dlss_fg", true}}, "RTX 50-series"},
      {"NVIDIA GeForce RTX 3060 Ti", {{"series", 30}, {"rebar_capable", true}, {"dlss_fg", false}}, nullptr},
      {"NVIDIA GeForce RTX4090", {{"family", "rtx"}, {"model", 4090}, {"series", 40}}, nullptr},
      {"NVIDIA RTX A4000",
       {{"vendor", "nvidia"},
        {"family", "other"},
        {"series", nullptr},
        {"model", nullptr},
        {"rebar_capable", nullptr},
        {"dlss_sr", false}},
       "NVIDIA RTX A4000"},
      {"NVIDIA GeForce GTX 1660 Ti",
       {{"family", "gtx"}, {"model", 1660}, {"series", 16}, {"rebar_capable", false}, {"dlss_sr", false}},
       "GTX 16-series"},
      {"NVIDIA GeForce GTX 980", {{"series", 9}, {"model", 980}}, "GTX 9-series"},
      {"AMD Radeon RX 580",
       {{"vendor", "amd"},
        {"family", "rx"},
        {"series", 500},
        {"rebar_capable", false},
        {"fsr_version", "3.1.5"}},
       "RX 500-series"},
      {"AMD Radeon RX 6800 XT",
       {{"series", 6000}, {"rebar_capable", true}, {"fsr_version", "3.1.5"}},
       nullptr},
      {"AMD Radeon RX 7900 XTX",
       {{"series", 7000}, {"fsr_version", "4.1.1"}, {"rebar_capable", true}},
       nullptr},
      {"AMD Radeon RX 9070", {{"series", 9000}, {"fsr_version", "4.1.1"}}, "RX 9000-series"},
      {"AMD Radeon RX 6600M", {{"vendor", "amd"}, {"family", "other"}, {"model", nullptr}}, nullptr},
      {"AMD Radeon(TM) Graphics",
       {{"vendor", "amd"}, {"family", "other"}, {"rebar_capable", nullptr}},
       "AMD Radeon(TM) Graphics"},
      {"Intel(R) Arc(TM) A770 Graphics",
       {{"vendor", "intel"},
        {"family", "arc"},
        {"series", "A"},
        {"model", 770},
        {"rebar_capable", true},
        {"xess_xmx", true}},
       "Arc A-series"},
      {"Intel(R) Arc(TM) B580 Graphics",
       {{"family", "arc"}, {"series", "B"}, {"model", 580}},
       "Arc B-series"},
      {"Intel(R) Arc(TM) Graphics",
       {{"family", "core_ultra_igpu"}, {"xess_xmx", true}, {"rebar_capable", nullptr}},
       "Core Ultra integrated Arc"},
      {"Intel(R) UHD Graphics 770", {{"vendor", "intel"}, {"family", "other"}, {"xess_xmx", false}}, nullptr},
      {"",
       {{"name", "Unknown GPU"},
        {"vendor", "unknown"},
        {"fsr", false},
        {"fsr_frame_gen", false},
        {"xess", false},
        {"xess_frame_gen", false}},
       "Unknown GPU"},
      {"Microsoft Basic Display Adapter",
       {{"vendor", "unknown"}, {"family", "other"}, {"fsr", true}, {"xess", true}, {"fsr_frame_gen", true}},
       "Microsoft Basic Display Adapter"},
      {"  NVIDIA\tGeForce   RTX\xC2\xA0"
       "4070  ",
       {{"name", "NVIDIA GeForce RTX 4070"}, {"model", 4070}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parse also takes Json, and a plain const char* could convert to either type, so the text
    // overload is picked explicitly.
    const auto g = gpu_generation::parse(std::string_view(c.name));
    const Json got = g;
    for (const auto& [key, want] : c.expect.items()) {
      // Must be fatal: got is const, and operator[] on a const JSON object has no defined result
      // for an absent key.
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got[key], want) << key;
    }
    if (c.label) {
      EXPECT_EQ(gpu_generation::label(g), c.label);
    }
  }
}

TEST(GpuGeneration, EveryKeyIsPresentInOrderAndAnyValueIsAccepted) {
  const Json j = gpu_generation::parse(Json(nullptr));
  std::string keys;
  // The expected order is not alphabetical, so this holds only while Json keeps its keys in
  // insertion order.
  for (const auto& [k, v] : j.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "name vendor family series model rebar_capable dlss_sr dlss_fg dlss_mfg dlss_transformer_fp8 fsr "
            "fsr_version fsr_frame_gen xess xess_xmx xess_frame_gen ");
  EXPECT_EQ(j["name"], "Unknown GPU");
  EXPECT_EQ(j["fsr"], false);
  // A number is parsed as its text: no vendor in it.
  EXPECT_EQ(gpu_generation::parse(Json(4070)).name, "4070");
  EXPECT_EQ(gpu_generation::parse(Json(4070)).vendor, "unknown");
  // A series of 0 counts as unset: the label falls back to the name.
  gpu_generation::GpuGeneration zero = gpu_generation::parse(std::string_view("NVIDIA GeForce RTX 0999"));
  EXPECT_EQ(gpu_generation::label(zero), "NVIDIA GeForce RTX 0999");
  // With the series at 0 and the name empty, label has only its fixed text left.
  zero.name.clear();
  EXPECT_EQ(gpu_generation::label(zero), "this GPU");
}

}  // namespace
}  // namespace tavrin::observe
