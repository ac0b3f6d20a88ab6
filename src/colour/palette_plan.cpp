#include <cstdlib>
#include <cstring>

#include "color.h"

namespace {

// The new entry for an old palette index. A value beyond the palette the
// file declared has no colour of its own and takes black, as it would have
// been written without reduction.
void CopyOldEntry(const uint8_t* oldPalette, int32_t oldCount, uint32_t value, uint8_t* entry) {
    if (oldPalette != nullptr && value < static_cast<uint32_t>(oldCount > 0 ? oldCount : 0))
        std::memcpy(entry, oldPalette + static_cast<size_t>(value) * kQuadBytes, kQuadBytes);
    else
        std::memset(entry, 0, kQuadBytes);
}

void StoreQuad(uint32_t key, uint8_t* entry) {
    for (int b = 0; b < kQuadBytes; ++b) entry[b] = static_cast<uint8_t>(key >> (8 * b));
}

}  // namespace

int PlanPaletteReduction(const ColorTable* table, int32_t distinct, int16_t type, const uint8_t* oldPalette,
                         int32_t oldCount, PaletteReduction* plan) {
    plan->paletteCount = distinct;
    for (int32_t i = 0; i < distinct; ++i) {
        uint8_t* entry = plan->palette + static_cast<size_t>(i) * kQuadBytes;
        const uint32_t value = table->order[i]->color;
        if (type == IMAGE_RGB)
            StoreQuad(value, entry);  // the colour itself, fourth byte included
        else
            CopyOldEntry(oldPalette, oldCount, value, entry);
    }
    plan->zeroIndex = 0;
    for (int32_t j = 0; j < kColorTableSlots; ++j) {
        const ColorSlot& slot = table->slots[j];
        plan->newIndex[j] = slot.count != 0 ? static_cast<uint16_t>(slot.index) : kNotCounted;
        // The 8-bit table is indexed by value; in a hashed one value 0 is in
        // whichever used slot holds it.
        const bool isZero = type == IMAGE_PAL8 ? j == 0 : slot.color == 0;
        if (isZero && slot.count != 0) plan->zeroIndex = static_cast<uint8_t>(slot.index);
    }
    return 1;
}
