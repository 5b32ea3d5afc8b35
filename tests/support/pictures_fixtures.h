// Small helpers of the picture tests: decoding answered pictures, a core over fresh folders, and
// a Photoshop file written by hand.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "imagesource/image_source.h"
#include "preview/picture.h"
#include "quillmark/core.h"
#include "service/core.h"
#include "support/temp_dir.h"

namespace qm::test {

struct PictureSize {
  uint32_t width = 0, height = 0;
  ImageType type = ImageType::png;
  bool ok = false;
};

inline PictureSize picture_size(const Picture& p) {
  PictureSize out;
  if (!p.bytes) return out;
  auto src = open_image_source(*p.bytes);
  if (!src.ok() || !src->properties(0)) return out;
  out = {src->properties(0)->width, src->properties(0)->height, src->type(), true};
  return out;
}

// A flat 8-bit RGB Photoshop file, raw image data.
inline std::string make_psd(uint32_t w, uint32_t h) {
  std::string out = "8BPS";
  auto be16 = [&](uint32_t v) { out.push_back(char(v >> 8)); out.push_back(char(v)); };
  auto be32 = [&](uint32_t v) { be16(v >> 16); be16(v & 0xFFFF); };
  be16(1);
  out.append(6, '\0');
  be16(3);  // channels
  be32(h);
  be32(w);
  be16(8);
  be16(3);  // RGB
  be32(0);  // colour mode data
  be32(0);  // image resources
  be32(0);  // layers and masks
  be16(0);  // raw
  for (int c = 0; c < 3; ++c) out.append(size_t{w} * h, char(60 * (c + 1)));
  return out;
}

// A core over "<dir>/data" and "<dir>/cache".
inline SharedCore make_core(const TempDir& dir, EngineLocator locator = engine_locator_new()) {
  CoreSetup setup;
  setup.data_folder = (dir / "data").string();
  setup.cache_folder = (dir / "cache").string();
  setup.locator = std::move(locator);
  auto core = core_new(std::move(setup));
  EXPECT_TRUE(core.ok()) << core.error().message;
  return core.ok() ? *core : nullptr;
}

// Adds the files as items and answers their ids in order.
inline std::vector<std::string> add_items(const SharedCore& core,
                                          const std::vector<std::string>& paths) {
  auto reply = dispatch(core, "itemsAdd", nlohmann::json{{"paths", paths}});
  EXPECT_TRUE(reply.ok()) << reply.error().message;
  std::vector<std::string> ids;
  if (reply.ok())
    for (const auto& item : *reply) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

}  // namespace qm::test
