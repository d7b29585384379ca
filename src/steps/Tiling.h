// The module's tiles: cores of kTileSize x kTileSize pixels laid from the filter rectangle's top
// left corner, each filtered with up to kTileMargin pixels around it; the rest of an axis becomes
// its last tile once at most kLastTileMax pixels are left. Everything that lays or mirrors the
// grid (the plug-in, the windowed run, the command's seam check, the Python package) reads these.
#pragma once

#include <cstdint>

namespace steps::tiling {

constexpr int32_t kTileSize = 200;
constexpr int32_t kTileMargin = 50;
constexpr int32_t kLastTileMax = kTileSize + kTileMargin;

}  // namespace steps::tiling
