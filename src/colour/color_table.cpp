#include <new>

#include "colour.h"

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

int FreeColorTable(ColorTable* table) {
    table->slots.reset();
    table->order.reset();
    table->size = 0;
    return 1;
}

int FindColor(const ColorTable* table, uint32_t color, int32_t* index) {
    if (table == nullptr || table->size <= 0 || !table->slots) return 0;
    for (int32_t i = 0; i < table->size; ++i) {
        if (table->slots[i].color == color) {
            if (index != nullptr) *index = table->slots[i].index;
            return 1;
        }
    }
    return 0;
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
int32_t Partition(ColorTable* table, int32_t first, int32_t last, ColorSlot** scratch) {
    ColorSlot** order = table->order.get();
    const int32_t pivotAt = PivotPosition(order, first, last);
    const uint32_t pivot = order[pivotAt]->count;
    const int32_t n = last - first + 1;
    int32_t front = 0;
    int32_t back = n - 1;
    for (int32_t j = first; j <= last; ++j) {
        if (j == pivotAt) continue;
        if (order[j]->count < pivot)
            scratch[back--] = order[j];
        else
            scratch[front++] = order[j];
    }
    scratch[front] = order[pivotAt];
    for (int32_t l = 0; l < n; ++l) {
        scratch[l]->index = first + l;
        order[first + l] = scratch[l];
    }
    return front;
}

void SortRange(ColorTable* table, int32_t first, int32_t last, ColorSlot** scratch) {
    if (first >= last) return;
    // A range already in order keeps its slots and their index values.
    if (IsNonIncreasing(table->order.get(), first, last)) return;
    const int32_t k = Partition(table, first, last, scratch);
    SortRange(table, first, first + k - 1, scratch);
    SortRange(table, first + k + 1, last, scratch);
}

}  // namespace

int SortColorTable(ColorTable* table, int32_t first, int32_t last) {
    if (table == nullptr || !table->order || first < 0 || last >= table->size) return 1;
    // Partition steps never overlap in time, so one scratch array of the
    // largest possible range serves the whole sort.
    ColorSlot* scratch[kColorTableSlots];
    SortRange(table, first, last, scratch);
    return 1;
}
