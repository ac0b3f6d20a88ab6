#include <cstring>
#include <new>

#include "color.h"

int InitColorTable(ColorTable* table, int32_t size) {
    if (table == nullptr || size < 1 || size > kColorTableSlots) return 0;
    std::unique_ptr<ColorSlot[]> slots(new (std::nothrow) ColorSlot[size]);
    std::unique_ptr<ColorSlot*[]> order(new (std::nothrow) ColorSlot*[size]);
    if (!slots || !order) return 0;
    for (int32_t i = 0; i < size; ++i) {
        slots[i] = ColorSlot{static_cast<uint32_t>(i), 0, i};
        order[i] = &slots[i];
    }
    table->slots = std::move(slots);
    table->order = std::move(order);
    table->size = size;
    return 1;
}

namespace {

// Median of the counts at first, middle and last. Which position wins among
// equal counts is fixed: it shapes the palette order of equally frequent colours.
int32_t PivotPosition(ColorSlot* const* order, int32_t first, int32_t last) {
    const uint32_t a = order[last]->count;
    const uint32_t b = order[first]->count;
    const int32_t middle = (first + last) / 2;
    const uint32_t d = order[middle]->count;
    if (b > a) {
        if (b < d) return first;
        if (a > d) return last;
        return middle;
    }
    if (a < d) return last;
    if (b > d) return first;
    return middle;
}

bool IsNonIncreasing(ColorSlot* const* order, int32_t first, int32_t last) {
    for (int32_t i = first + 1; i <= last; ++i)
        if (order[i - 1]->count < order[i]->count) return false;
    return true;
}

// One partition step: slots counted at least as often as the pivot go to the
// front in walking order, the others to the back in reverse walking order,
// the pivot between them. Returns the pivot's offset from `first`.
//
// The `index` fields are not written here: no step reads them, and every
// slot of a sorted range ends with its final position as index, so the sort
// sets them once at the end.
int32_t Partition(ColorSlot** order, int32_t first, int32_t last, ColorSlot** scratch) {
    const int32_t pivotAt = PivotPosition(order, first, last);
    ColorSlot* const pivotSlot = order[pivotAt];
    const uint32_t pivot = pivotSlot->count;
    const int32_t n = last - first + 1;
    if (pivot == 0) {
        // Nothing counts below 0: every other slot goes to the front in
        // walking order and the pivot to the end. Free slots make this the
        // common step, so it is a plain shift.
        std::memmove(order + pivotAt, order + pivotAt + 1,
                     static_cast<size_t>(last - pivotAt) * sizeof *order);
        order[last] = pivotSlot;
        return n - 1;
    }
    int32_t front = 0;
    int32_t back = n - 1;
    for (int32_t j = first; j <= last; ++j) {
        if (j == pivotAt) continue;
        if (order[j]->count < pivot)
            scratch[back--] = order[j];
        else
            scratch[front++] = order[j];
    }
    scratch[front] = pivotSlot;
    std::memcpy(order + first, scratch, static_cast<size_t>(n) * sizeof *order);
    return front;
}

void SortRange(ColorSlot** order, int32_t first, int32_t last, ColorSlot** scratch) {
    while (first < last) {
        // A range already in order keeps its slots.
        if (IsNonIncreasing(order, first, last)) return;
        const int32_t k = Partition(order, first, last, scratch);
        SortRange(order, first, first + k - 1, scratch);
        first = first + k + 1;
    }
}

}  // namespace

int SortColorTable(ColorTable* table, int32_t first, int32_t last) {
    if (table == nullptr || !table->order || first < 0 || last >= table->size) return 1;
    // Partition steps never overlap in time, so one scratch array of the
    // largest possible range serves the whole sort.
    ColorSlot** order = table->order.get();
    // A range already in order is left untouched, index fields included.
    if (first >= last || IsNonIncreasing(order, first, last)) return 1;
    ColorSlot* scratch[kColorTableSlots];
    SortRange(order, first, last, scratch);
    for (int32_t l = first; l <= last; ++l) order[l]->index = l;
    return 1;
}
